// Keeps a serving station inside its working directory: a name from the
// line may only reach files at or below it.
#pragma once

// False for an absolute name ('/' or '\' first), a drive prefix ("C:") or a
// ".." component, with '/' and '\' both taken as separators.
bool remote_name_allowed(const char* name);

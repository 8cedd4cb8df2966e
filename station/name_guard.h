// Keeps a serving station inside its working directory: a name from the
// line may only reach files at or below it.
#pragma once

namespace quillan::detail {

// False for an absolute name ('/' or '\' first), a name holding ':' (a drive
// prefix or a stream), a ".." component or a component that Windows takes
// for a device (CON, NUL, COM1, LPT1, ... with or without an extension), with
// '/' and '\' both taken as separators.
bool remote_name_allowed(const char* name);

}  // namespace quillan::detail

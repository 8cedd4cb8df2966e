// What the shared library exports: the public API, in namespace quillan;
// everything else is built hidden. Each public header opens its namespace as
// `namespace QUILLAN_API quillan {`.
#pragma once

#if defined(__GNUC__) && !defined(_WIN32)
#define QUILLAN_API [[gnu::visibility("default")]]
#else
#define QUILLAN_API
#endif

# Debian's emscripten (scripts/setup.sh installs it).
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

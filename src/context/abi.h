// Calling convention and export decoration of everything that crosses the
// host boundary: the platform's C convention (the caller removes the
// arguments) and undecorated C names.
#pragma once

#if defined(_WIN32)
#define VARNEL_CDECL __cdecl
#define VARNEL_EXPORT
#else
#define VARNEL_CDECL
#define VARNEL_EXPORT __attribute__((visibility("default")))
#endif

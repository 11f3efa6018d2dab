/*
 * Host-side declarations of the Linux stand-in for the few user-interface
 * services the Varnel plug-in uses (what user32 gives a Windows host).
 *
 * Windows: nothing here applies; hostWindow is an HWND and the system shows
 * message boxes and carries debug output.
 *
 * Linux:
 *  - hostWindow in the burn context holds the address of a VarnelWindow that
 *    the host owns. Sending a message to it calls its procedure at once, on
 *    the calling thread, as SendMessageA does for a window of that thread.
 *  - A host may define a global object named VarnelStandIn (see below) in its
 *    executable and export it (link with -rdynamic, or
 *    -Wl,--export-dynamic-symbol=VarnelStandIn). The plug-in looks it up by
 *    name each time it needs it. Without it: the code page comes from the
 *    locale, a message box is one line on stderr and returns VARNEL_IDOK, and
 *    debug output goes to stderr.
 */
#ifndef VARNEL_STANDIN_H
#define VARNEL_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNEL_WINDOW_MAGIC 0x444E5756u /* "VWND" */
#define VARNEL_IDOK 1
#define VARNEL_MB_OK 0x00000000u
#define VARNEL_MB_ICONERROR 0x00000010u

struct VarnelWindow;

/* Window procedure: same arguments and meaning as a Win32 window procedure. */
typedef intptr_t (*VarnelWindowProc)(struct VarnelWindow* window, uint32_t message,
                                     uintptr_t wParam, intptr_t lParam);

typedef struct VarnelWindow {
    uint32_t magic;         /* VARNEL_WINDOW_MAGIC; any other value: not a window */
    VarnelWindowProc proc;  /* called for every message sent to the window */
    void* user;             /* the host's own data */
} VarnelWindow;

/* Handlers a host may install. Any member may be null. */
typedef struct VarnelStandInHooks {
    uint32_t size;      /* sizeof(VarnelStandInHooks) */
    uint32_t codePage;  /* 0: from the locale; else the ANSI code page to report */
    /* A modal message box; returns the button pressed (VARNEL_IDOK). */
    int (*messageBox)(void* user, const char* text, const char* caption, uint32_t type);
    /* One piece of debugger output, as OutputDebugStringA receives it. */
    void (*debugOutput)(void* user, const char* text);
    void* user;
} VarnelStandInHooks;

/* Name of the object a host defines:  VarnelStandInHooks VarnelStandIn = {...}; */
#define VARNEL_STANDIN_SYMBOL "VarnelStandIn"

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_STANDIN_H */

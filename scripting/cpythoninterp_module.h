/* The CPythonInterp module of every client sub-interpreter: whether Python code runs on its
 * interpreter's own thread, and the greenlets registered with the interpreter. */
#ifndef SCRIPTING_CPYTHONINTERP_MODULE_H
#define SCRIPTING_CPYTHONINTERP_MODULE_H

#include "python_interp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the module in the interpreter (in its sys.modules). 0, or -1 with errno. */
int init_cpythoninterp_module(PythonInterp * interp);
/* Drops every registration of the interpreter; lock held. */
void cpythoninterp_release_greenlets(PythonInterp * interp);
/* Number of live greenlets registered with the interpreter; lock held. */
int cpythoninterp_greenlet_count(PythonInterp * interp);

#ifdef __cplusplus
}
#endif

#endif

/* qmcMgrLibBind: the two globals through which consumers find the manager at run time - the verbose
 * flag every module consults and the function table the core module installs at load. Data only, so
 * a program or kernel image can hold it without the core. */
#include "qmcMgrLib.h"

extern "C" {

BOOL _qmcMgrVerboseFlag = 0;
QMC_MGR_LIB_FUNCS *qmcMgrLibFuncs = nullptr;

} // extern "C"

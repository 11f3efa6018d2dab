// A burn that includes only what stands below it: the check must accept it.
#include "burn/write_step.h"
#include "firmware/burn_check.h"
#include "os/files.h"
#include "session/burn_work.h"

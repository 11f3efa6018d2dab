// A script reader that reaches up into the burn layer: the layer check must
// refuse this tree.
#include "base/log.h"
#include "burn/write_step.h"

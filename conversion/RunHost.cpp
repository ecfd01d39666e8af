#include "conversion/RunHost.h"

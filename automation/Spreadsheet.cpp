#include "automation/Spreadsheet.h"

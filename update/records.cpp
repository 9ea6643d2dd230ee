#include "update/records.h"

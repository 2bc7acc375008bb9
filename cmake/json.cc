// The one unit that compiles the JSON templates cmake/json.h declares.
#include "cmake/json.h"

VUVEDU_JSON_INSTANCES(template)

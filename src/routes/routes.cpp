#include "routes/routes.h"

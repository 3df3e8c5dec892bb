#include "lorewick/src/config.hpp"

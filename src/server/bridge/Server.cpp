#include "Server.h"
// The server is being written; this file is replaced in the next commit.

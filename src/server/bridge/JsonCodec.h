#pragma once

// The JSON codec: request bodies in (RequestDecoder.h), replies out
// (ReplyEncoder.h).

#include "ReplyEncoder.h"
#include "RequestDecoder.h"

#pragma once

#include <string>
#include <string_view>

namespace quorvan {

// The decoded body of a start request.
struct StartParams {
    std::string path;
    std::string arg;
};

// On success `params` holds the body's two texts. Otherwise `message` is the decode message a client reads after
// "Request body deserialize error: ", ending in " at line L column C".
struct StartParamsResult {
    StartParams params;
    std::string message;
    bool ok() const { return message.empty(); }
};

// Decodes a whole start request body, held in memory: a JSON object with the string members "path" and "arg" (any
// other member is checked for syntax and skipped) or an array of exactly those two strings in that order. The
// messages and their positions are the ones clients of the service already parse; the .cpp file says how each
// position is counted.
StartParamsResult decode_start_params(std::string_view body);

}  // namespace quorvan

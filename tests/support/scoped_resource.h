// Replaces one embedded resource for the life of the object, so a test can run the product's code
// over a configuration, image or CA of its own.
#pragma once

#include <string>

#include "platform/resources.h"

namespace orvex::test {

class ScopedResource {
public:
    ScopedResource(int number, std::string type, std::string bytes);
    ~ScopedResource();
    ScopedResource(const ScopedResource&) = delete;
    ScopedResource& operator=(const ScopedResource&) = delete;

private:
    std::string type_;
    std::string bytes_;
    ResourceEntry entry_{};
};

}  // namespace orvex::test

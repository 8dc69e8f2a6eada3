#include "tests/support/scoped_resource.h"

#include <atomic>

namespace orvex::test {

namespace {
// Each override outranks every earlier one, so nested overrides of one resource behave.
std::atomic<int> g_nextPriority{1000};
}  // namespace

ScopedResource::ScopedResource(int number, std::string type, std::string bytes)
    : type_(std::move(type)), bytes_(std::move(bytes)) {
    bytes_.push_back('\0');  // resources are followed by one zero byte
    entry_ = {number, type_.c_str(), reinterpret_cast<const unsigned char*>(bytes_.data()),
              bytes_.size() - 1};
    RegisterResourceTable(&entry_, 1, g_nextPriority++);
}

ScopedResource::~ScopedResource() {
    UnregisterResourceTable(&entry_);
}

}  // namespace orvex::test

/*
 * Keeps a list of resource tables behind one mutex; RegisterResourceTable appends to it and
 * FindResource searches all of it on every lookup. Tables hold only pointers, and the entries are
 * never copied.
 */
#include "platform/resources.h"

#include <mutex>
#include <vector>

namespace orvex {
namespace {

struct Table {
    const ResourceEntry* entries;
    std::size_t count;
    int priority;
};

// Function-local so that registration from other translation units' static initialisers is safe.
std::vector<Table>& Tables() {
    static std::vector<Table> tables;
    return tables;
}

std::mutex& TablesLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void RegisterResourceTable(const ResourceEntry* entries, std::size_t count, int priority) {
    std::lock_guard guard(TablesLock());
    Tables().push_back({entries, count, priority});
}

void UnregisterResourceTable(const ResourceEntry* entries) {
    std::lock_guard guard(TablesLock());
    auto& tables = Tables();
    std::erase_if(tables, [entries](const Table& t) { return t.entries == entries; });
}

std::span<const unsigned char> FindResource(int number, std::string_view type) {
    std::lock_guard guard(TablesLock());
    const ResourceEntry* best = nullptr;
    int bestPriority = 0;
    for (const Table& t : Tables()) {
        for (std::size_t i = 0; i < t.count; ++i) {
            const ResourceEntry& e = t.entries[i];
            // Strict > keeps the first table found among equal priorities, and best == nullptr
            // lets the first match win even at a negative priority. For example, (6038, "PNG") in
            // tables of priority 0 and 5 yields the priority-5 bytes.
            if (e.number == number && type == e.type && (best == nullptr || t.priority > bestPriority)) {
                best = &e;
                bestPriority = t.priority;
            }
        }
    }
    if (best == nullptr) {
        return {};
    }
    return {best->data, best->size};
}

}  // namespace orvex

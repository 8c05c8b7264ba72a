#pragma once
// Builds the engine's nine repositories, empty, as in-memory stores.
#include "engine/storage/traits.h"

namespace qv::engine::storage {

// Logs "Initializing in-memory storage repositories", then builds every store over fresh maps.
// Cannot fail.
RepositorySet create_in_memory_repositories();

}  // namespace qv::engine::storage

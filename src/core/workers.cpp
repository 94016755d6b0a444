/*
 * Stop, also run by the destructor, joins the pool's threads.
 */
#include "core/workers.hpp"

namespace murlow::core {

Workers::Workers(std::size_t threads) : pool_(threads) {}

Workers::~Workers() {
  Stop();
}

void Workers::Stop() {
  pool_.join();
}

}  // namespace murlow::core

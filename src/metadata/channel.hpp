// The parts of a channel's answer that come from its emote, badge and usage catalogs, built
// once from the catalogs' bytes and kept, already written as JSON and compressed, for as long
// as the same bytes are cached: a load that finds them unchanged only copies them into its
// answer, or joins their compressed form into a compressed answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/compression.hpp"

namespace murlow::metadata {

// The catalog answers of one channel; a null pointer is a source without bytes.
struct catalogInputs {
  using bytes = std::shared_ptr<const std::string>;
  bytes usage, sevenGlobal, bttvGlobal, ffzGlobal, sevenChannel, bttvChannel, ffzChannel,
      ffzAnimated, badgesGlobal, badgesChannel, twitchGlobal, twitchChannel;
};

struct catalog {
  // JSON values; sevenTV and roleBadges are small, and empty when the answer leaves them out.
  std::string sevenTV, roleBadges;
  net::Deflated emoteSets, emoteUse, emotes, badges;
  std::vector<std::string> errors;  // labels of catalogs that did not decode or were cut

  std::size_t bytes() const {
    std::size_t n = sevenTV.size() + roleBadges.size();
    for (const net::Deflated* d : {&emoteSets, &emoteUse, &emotes, &badges}) {
      n += d->text.size() + d->packed.size();
    }
    return n;
  }
};

catalog buildCatalog(const catalogInputs& in);

}  // namespace murlow::metadata

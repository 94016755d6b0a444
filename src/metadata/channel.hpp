// The parts of a channel's answer that come from its emote, badge and usage catalogs, built
// once from the catalogs' bytes and kept, already written as JSON, for as long as the same
// bytes are cached: a load that finds them unchanged only copies them into its answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace murlow::metadata {

// The catalog answers of one channel; a null pointer is a source without bytes.
struct catalogInputs {
  using bytes = std::shared_ptr<const std::string>;
  bytes usage, sevenGlobal, bttvGlobal, ffzGlobal, sevenChannel, bttvChannel, ffzChannel,
      ffzAnimated, badgesGlobal, badgesChannel, twitchGlobal, twitchChannel;
};

struct catalog {
  // JSON values; sevenTV and roleBadges are empty when the answer leaves them out.
  std::string sevenTV, roleBadges, emoteSets, emoteUse, emotes, badges;
  std::vector<std::string> errors;  // labels of catalogs that did not decode or were cut

  std::size_t bytes() const {
    return sevenTV.size() + roleBadges.size() + emoteSets.size() + emoteUse.size() + emotes.size() +
           badges.size();
  }
};

catalog buildCatalog(const catalogInputs& in);

}  // namespace murlow::metadata

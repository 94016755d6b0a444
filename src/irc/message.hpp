// Twitch chat lines (IRC with IRCv3 message tags) as the rest of the system sees them.
//
// Every relay parses each upstream line with Parse and hands the browser the Message inside
// its own event objects. Parsing runs for every line of public chat, so a Message keeps one
// copy of its line (tag values unescaped in place) and the fields are views into it: one
// allocation for the text, one for the tag index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace murlow::core {
class JsonWriter;
}

namespace murlow::irc {

// A Twitch login: "^[a-z0-9_]{1,25}$".
bool IsLogin(std::string_view s);

// One message tag: the key as sent, the value unescaped.
struct Tag {
  std::string_view key;
  std::string_view value;
};

class Message;
core::Result<Message> Parse(std::string_view line);

class Message {
  // Left uninitialised by default: the parser gathers tags in a stack buffer.
  struct Span {
    std::size_t pos;
    std::size_t len;
  };
  struct TagSpan {
    Span key;
    Span value;
  };

 public:
  // The tags sorted by key (byte order), each key once.
  class TagList {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Tag;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Tag;

      iterator() = default;
      Tag operator*() const { return msg_->tagAt(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) { return iterator(msg_, i_++); }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      friend class TagList;
      iterator(const Message* msg, std::size_t i) : msg_(msg), i_(i) {}
      const Message* msg_ = nullptr;
      std::size_t i_ = 0;
    };

    std::size_t size() const { return msg_->tags_.size(); }
    bool empty() const { return msg_->tags_.empty(); }
    iterator begin() const { return iterator(msg_, 0); }
    iterator end() const { return iterator(msg_, size()); }
    // The value of `key`, if the line carried it.
    std::optional<std::string_view> Find(std::string_view key) const;

   private:
    friend class Message;
    explicit TagList(const Message* msg) : msg_(msg) {}
    const Message* msg_;
  };

  Message() = default;

  // The tag "id", or empty.
  std::string_view ID() const { return view(id_); }
  // As received, case kept: PRIVMSG, 001.
  std::string_view Command() const { return view(command_); }
  // The first middle parameter without one leading "#", or empty.
  std::string_view Channel() const { return view(channel_); }
  // The sender from the prefix (or a USERNOTICE's login tag), or empty.
  std::string_view Login() const { return view(login_); }
  // The trailing parameter (a CLEARCHAT's target login), or empty.
  std::string_view Text() const { return view(text_); }
  // Unix milliseconds from "tmi-sent-ts", or 0; live relays fill in a 0.
  std::int64_t Timestamp() const { return timestamp_; }
  void SetTimestamp(std::int64_t unix_ms) { timestamp_ = unix_ms; }
  // Replaces the channel: a whisper is shown under the user's own login, a global state
  // under none.
  void SetChannel(std::string_view channel) {
    channel_ = {line_.size(), channel.size()};
    line_.append(channel);
  }
  TagList Tags() const { return TagList(this); }

  // The object browsers receive: id, command, channel, login, text, timestamp and tags, in
  // that order, every key always present and tags always an object.
  void WriteJson(core::JsonWriter& w) const;
  // Room for what WriteJson writes, so callers can size their buffer once; lines that need
  // much escaping may go beyond it.
  std::size_t JsonSizeHint() const { return line_.size() + 4 * tags_.size() + id_.len + 128; }

 private:
  // The tags Parse reads itself, each as the line gave it last.
  struct KnownTags {
    std::optional<Span> id, login, timestamp;
  };

  friend core::Result<Message> Parse(std::string_view line);
  KnownTags parseTags(std::size_t begin, std::size_t end);
  Span unescape(std::size_t begin, std::size_t slash, std::size_t end);
  void sortTags();

  // Spans are made by the parser and always lie inside line_.
  std::string_view view(Span s) const { return {line_.data() + s.pos, s.len}; }
  Tag tagAt(std::size_t i) const { return {view(tags_[i].key), view(tags_[i].value)}; }
  const TagSpan* findTag(std::string_view key) const;

  std::string line_;
  Span id_{}, command_{}, channel_{}, login_{}, text_{};
  Span tag_section_{};  // between "@" and the first space, values unescaped
  std::int64_t timestamp_ = 0;
  std::vector<TagSpan> tags_;
};

// One line, with or without its final line feed or CR LF. On error the line is dropped; the
// texts are "invalid IRC line", "tags without command", "prefix without command", "missing
// command" and "invalid message timestamp".
core::Result<Message> Parse(std::string_view line);

}  // namespace murlow::irc

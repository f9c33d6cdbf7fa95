// store/names.cpp: the engine a -store text means, the file of an SQLite store, and masking.
#include "store/names.h"

#include <libpq-fe.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "store/postgres.h"
#include "store/store.h"

namespace vantrel {

namespace {

// Decides what a store text means and how messages may show it. maskName sends the keyword form to
// maskKeywords, and URIs and file names through appendMasked; both build the visible text and,
// where secretKey says so, collect the value through addSecret. Masking is wider than collecting:
// a harmless value is starred too but does not enter Secrets. sqliteStoreFile works apart from
// this, reducing a name or file: URI to a path and refusing names that keep nothing.
constexpr std::string_view uriPrefixes[] = {"postgresql://", "postgres://"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libpq's keywords, each with whether its value is a secret.
const std::map<std::string, bool, std::less<>>& libpqKeywords() {
  // Asked of libpq once and kept, so the list fits the library in use. The transparent std::less<>
  // allows lookup by string_view.
  static const std::map<std::string, bool, std::less<>> keywords = [] {
    std::map<std::string, bool, std::less<>> out;
    // Null when libpq runs out of memory; the map then stays empty and secretKey counts every
    // keyword as secret.
    PQconninfoOption* all = PQconndefaults();
    for (const PQconninfoOption* o = all; o != nullptr && o->keyword != nullptr; ++o) {
      // libpq marks its password fields with a dispchar of '*'.
      out.emplace(o->keyword, o->dispchar != nullptr && o->dispchar[0] == '*');
    }
    PQconninfoFree(all);
    return out;
  }();
  return keywords;
}

// A misspelt keyword may well be a password.
bool secretKey(std::string_view key) {
  const auto& keywords = libpqKeywords();
  const auto it = keywords.find(key);
  return it == keywords.end() || it->second || key == "password" || key == "sslpassword";
}

// Keeps both spellings, such as "p%40ss" and "p@ss", as a message may repeat either. Empty text is
// left out because oneLine in the PostgreSQL back end would find it in any message and withhold
// them all.
void addSecret(MaskedName& m, std::string_view raw, std::string decoded) {
  if (raw.empty()) return;
  m.Secrets.emplace_back(raw);
  if (decoded != raw && !decoded.empty()) m.Secrets.push_back(std::move(decoded));
}

// Appends text with the value of every query parameter masked.
void appendMasked(std::string_view text, MaskedName& m) {
  // "db?user=ann&password=x" becomes "db?user=***&password=***", and x alone goes to Secrets.
  // Without a '?' the whole text is copied.
  const size_t q = text.find('?');
  m.Text.append(text.substr(0, q));
  if (q == std::string_view::npos) return;
  m.Text += '?';
  std::string_view query = text.substr(q + 1);
  for (bool first = true;; first = false) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (!first) m.Text += '&';
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      m.Text.append(param);
    } else {
      const std::string_view value = param.substr(eq + 1);
      // The key is decoded before the lookup, so "pass%77ord" is still recognised as password.
      if (secretKey(percentDecoded(param.substr(0, eq)))) {
        addSecret(m, value, percentDecoded(value));
      }
      m.Text.append(param.substr(0, eq + 1));
      // A fixed mark, so the value's length does not show; an empty value stays visibly empty.
      if (!value.empty()) m.Text += "***";
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// "key = value key='quoted \' value'": every value masked, as libpq reads them.
MaskedName maskKeywords(std::string_view s) {
  // "host=db password='a\'b'" gives the text "host=*** password=***" and two secrets: the value as
  // written, quotes and backslash included, and a'b.
  MaskedName m;
  size_t i = 0;
  while (true) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    const size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) ++i;
    const std::string_view key = s.substr(keyStart, i - keyStart);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (!m.Text.empty()) m.Text += ' ';
    m.Text.append(key);
    if (i == s.size() || s[i] != '=') {
      // Not libpq's syntax: nothing after this is shown.
      if (i < s.size()) m.Text += " ***";
      // The rest counts as secret whatever the key: "host=db foo bar" shows "host=*** foo ***" and
      // keeps bar.
      addSecret(m, s.substr(i), std::string(s.substr(i)));
      break;
    }
    m.Text += '=';
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    const bool quoted = i < s.size() && s[i] == '\'';
    const size_t valueStart = i;
    std::string value;
    for (i += quoted ? 1 : 0; i < s.size(); ++i) {
      if (quoted ? s[i] == '\'' : isSpace(s[i])) break;
      // A backslash makes the next character literal, so an escaped quote or space does not end
      // the value.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i];
    }
    // Steps past the closing quote; an unterminated value has already run to the end of the text.
    if (quoted && i < s.size()) ++i;
    if (i > valueStart) m.Text += "***";
    if (secretKey(key)) addSecret(m, s.substr(valueStart, i - valueStart), value);
  }
  return m;
}

}  // namespace

// One pass, so decoded text is not decoded again: "%2541" gives "%41", and "a%2Fb%zz" gives
// "a/b%zz".
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

namespace {

// Where the user part of a URI's rest (after "scheme://") ends: at an '@', or npos without one.
// libpq takes the first '@' before any '/', but a password may hold '/', '@' or '?' unencoded
// and must be hidden whole whatever libpq makes of it: the last '@' before the query, or past
// a '?' when what lies between that '?' and the last '@' holds no '=' (then it is no query).
size_t userPartEnd(std::string_view rest) {
  const size_t query = rest.find('?');
  const size_t at = rest.substr(0, query).rfind('@');
  if (at != std::string_view::npos || query == std::string_view::npos) return at;
  const size_t last = rest.rfind('@');
  if (last == std::string_view::npos || last < query) return std::string_view::npos;
  return rest.substr(query, last - query).find('=') == std::string_view::npos
             ? last
             : std::string_view::npos;
}

// The password, and when it holds characters that libpq reads otherwise ('/', '?', '#', '@'),
// each piece between them: libpq may repeat one as a host, a port or a database.
void addPassword(MaskedName& m, std::string_view password) {
  addSecret(m, password, percentDecoded(password));
  if (password.find_first_of("/?#@") == std::string_view::npos) return;
  while (!password.empty()) {
    const size_t cut = password.find_first_of("/?#@");
    const std::string_view piece = password.substr(0, cut);
    addSecret(m, piece, percentDecoded(piece));
    if (cut == std::string_view::npos) break;
    password.remove_prefix(cut + 1);
  }
}

bool isSQLiteURI(std::string_view store) {
  return store.size() >= 5 && ::strncasecmp(store.data(), "file:", 5) == 0;
}

}  // namespace

MaskedName maskName(std::string_view store) {
  if (isPostgresKeywords(store)) return maskKeywords(store);
  MaskedName m;
  size_t prefix = 0;
  for (std::string_view p : uriPrefixes) {
    if (store.starts_with(p)) prefix = p.size();
  }
  if (prefix == 0) {
    // SQLite: a file: URI's query holds values (key=...); a plain name is a file's name only.
    if (isSQLiteURI(store)) {
      appendMasked(store, m);
    } else {
      m.Text.assign(store);
    }
    return m;
  }
  m.Text.assign(store.substr(0, prefix));
  std::string_view rest = store.substr(prefix);
  if (const size_t at = userPartEnd(rest); at != std::string_view::npos) {
    const std::string_view user = rest.substr(0, at);
    const size_t colon = user.find(':');
    // A query written before such an '@' is masked too.
    appendMasked(user.substr(0, colon), m);
    if (colon != std::string_view::npos) {
      const std::string_view password = user.substr(colon + 1);
      addPassword(m, password);
      m.Text += ':';
      if (!password.empty()) m.Text += "***";
    }
    m.Text += '@';
    rest.remove_prefix(at + 1);
  }
  appendMasked(rest, m);
  return m;
}

bool isPostgresKeywords(std::string_view store) {
  // Accepts " host = db". "data.db" fails at the dot, and a first word that is empty or starts
  // with a digit is refused. The casts to unsigned char are needed because the character tests are
  // undefined for negative values.
  size_t i = 0;
  while (i < store.size() && isSpace(store[i])) ++i;
  const size_t start = i;
  while (i < store.size() &&
         (std::isalnum(static_cast<unsigned char>(store[i])) != 0 || store[i] == '_')) {
    ++i;
  }
  if (i == start || std::isdigit(static_cast<unsigned char>(store[start])) != 0) return false;
  while (i < store.size() && isSpace(store[i])) ++i;
  return i < store.size() && store[i] == '=';
}

bool isPostgresURI(std::string_view store) {
  return std::any_of(std::begin(uriPrefixes), std::end(uriPrefixes),
                     [&](std::string_view p) { return store.starts_with(p); });
}

bool isPostgresStore(std::string_view store) {
  return isPostgresURI(store) || isPostgresKeywords(store);
}

std::string maskedStoreName(std::string_view store) { return maskName(store).Text; }

std::string maskedPostgresURI(std::string_view uri) { return maskName(uri).Text; }

Result<std::string> sqliteStoreFile(std::string_view name, const std::string& shown) {
  const auto keepsNothing = [&] {
    return errorf("store %s: held in memory, it would keep nothing; name a file", shown.c_str());
  };
  // The scheme matches in any letter case. The size test comes first because a string_view need
  // not end in a null byte.
  if (name.size() < 5 || ::strncasecmp(name.data(), "file:", 5) != 0) {
    if (name == ":memory:") return keepsNothing();
    return std::string(name);
  }
  std::string_view rest = name.substr(5);
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view host =
        rest.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    if (!host.empty() && host != "localhost") {
      return errorf("store %s: a file: URI may name no host but localhost", shown.c_str());
    }
    // Removes the slashes and the host but leaves the slash that starts the path.
    rest.remove_prefix(2 + host.size());
  }
  // The path is cut before it is decoded, so an encoded "%3F" stays part of the file name instead
  // of starting a query.
  const size_t end = rest.find_first_of("?#");
  const std::string file = percentDecoded(rest.substr(0, end));
  // SQLite opens an empty name as a temporary database that is deleted on close, so it is refused
  // like :memory:.
  if (file.empty() || file == ":memory:") return keepsNothing();
  if (end != std::string_view::npos && rest[end] == '?') {
    std::string_view query = rest.substr(end + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      // Compared after decoding, so "mode=mem%6Fry" is caught as well.
      const std::string param = percentDecoded(query.substr(0, query.find('&')));
      if (param == "mode=memory" || param == "vfs=memdb") return keepsNothing();
      const size_t amp = query.find('&');
      query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
  }
  return file;
}

}  // namespace vantrel

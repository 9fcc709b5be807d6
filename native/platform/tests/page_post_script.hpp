#pragma once
// The page's side of the bridge as a plain script, for the pages the reply stress and the
// bridge benchmark load in place of the application's: post(name, args) resolves with the
// answer's JSON text, whether the reply is the answer itself or says "pending" and the
// answer follows through window.__quelvioAnswers.resolve(call number, answer), as
// ui/core/bridge.ts posts.

#include <string>
#include <string_view>

namespace quelvio::testing {

inline constexpr std::string_view kPagePostScript = R"JS(
const waiting = new Map(), early = new Map();
window.__quelvioAnswers = {
  resolve(id, answer) {
    const done = waiting.get(id);
    if (done) { waiting.delete(id); done(answer); } else early.set(id, answer);
  },
};
async function post(name, args) {
  const reply = await window.webkit.messageHandlers.quelvio.postMessage(name + "\n" + JSON.stringify(args));
  if (!reply.startsWith('{"pending":')) return reply;
  const id = JSON.parse(reply).pending;
  if (early.has(id)) { const answer = early.get(id); early.delete(id); return answer; }
  return new Promise((resolve) => waiting.set(id, resolve));
}
)JS";

// `page` with its line "%PAGE_POST%" replaced by the script.
inline std::string with_page_post(std::string page) {
    constexpr std::string_view key = "%PAGE_POST%";
    page.replace(page.find(key), key.size(), kPagePostScript);
    return page;
}

}  // namespace quelvio::testing

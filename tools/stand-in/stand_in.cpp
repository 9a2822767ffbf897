/*
 * Plays the service's HTTP endpoints and its relay handshake from memory. install connects each
 * row of the route table to State::handle, which logs what is wrong with a request, applies the
 * fault switches, identifies the account by its access token, brings the sessions up to date and
 * then calls the endpoint's method. Relay connections go through relay_script, which makes its own
 * checks on the same tokens and sessions. One mutex in State guards all of this; a live interview
 * has its own. Many client mistakes are only logged, and the request is still answered.
 */
#include "stand_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>
#include <variant>

#include "base/text.hpp"
#include "content.hpp"
#include "relay.hpp"
#include "screens.hpp"
#include "support/fake_relay.hpp"

namespace kw::stand_in {

namespace {

using test::RecordedRequest;
using test::Reply;
using Clock = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// The bodies of the requests, field by field.
constexpr FieldRule login_fields[] = {{"email", Kind::text, true}, {"password", Kind::text, true}};
constexpr FieldRule refresh_fields[] = {{"refreshToken", Kind::text, true}};
constexpr FieldRule session_fields[] = {{"sessionId", Kind::text, true}};
constexpr FieldRule render_fields[] = {{"source", Kind::text, true}, {"theme", Kind::text, true}};
constexpr FieldRule profile_fields[] = {{"directions", Kind::texts, true},
                                        {"stack", Kind::text, true},
                                        {"codeLanguage", Kind::text, true},
                                        {"answerStyle", Kind::text, true}};
// The spelling of the keys is not uniform: answerLanguage here, but answer_language in the two
// rules below. A key that a handler reads by name, such as context, has to change there too.
constexpr FieldRule answer_fields[] = {
    {"transcript", Kind::text, true}, {"context", Kind::text, false}, {"answerLanguage", Kind::text, false}};
constexpr FieldRule explain_fields[] = {
    {"fragment", Kind::text, true}, {"answer_context", Kind::text, false}, {"answer_language", Kind::text, false}};
constexpr FieldRule chat_image_fields[] = {{"prompt", Kind::text, true},          {"image_base64", Kind::text, true},
                                           {"media_type", Kind::text, true},      {"answer_language", Kind::text, false},
                                           {"transcript", Kind::text, false},     {"mode", Kind::text, false},
                                           {"images", Kind::texts, false}};

// The first three are served without an access token, in the first switch of handle; the others
// pass authorize before the second switch. A new route needs an enumerator, a table row and a
// case: a row without a case answers 500.
enum class Route {
  login, refresh, logout, me, get_profile, put_profile, directions, render,
  session_start, heartbeat, session_stop, answer, explain, chat_image,
};

// install hands each handler a reference to its row, so the rows must live as long as the service
// can call; the table below has static lifetime.
struct RouteRule {
  Route route;
  EndpointRule rule;
};

//                       method  path                     bearer device start  json   fields
const RouteRule routes[] = {
    {Route::login, {"POST", "/auth/login", false, false, false, true, login_fields}},
    {Route::refresh, {"POST", "/auth/refresh", false, false, false, true, refresh_fields}},
    {Route::logout, {"POST", "/auth/logout", false, false, false, true, refresh_fields}},
    {Route::me, {"GET", "/me", true, false, false, false, {}}},
    {Route::get_profile, {"GET", "/me/profile", true, false, false, false, {}}},
    {Route::put_profile, {"PUT", "/me/profile", true, false, false, true, profile_fields}},
    {Route::directions, {"GET", "/me/directions", true, false, false, false, {}}},
    {Route::render, {"POST", "/diagram/render", true, false, false, true, render_fields}},
    {Route::session_start, {"POST", "/session/start", true, true, true, false, {}}},
    {Route::heartbeat, {"POST", "/session/heartbeat", true, true, false, true, session_fields}},
    {Route::session_stop, {"POST", "/session/stop", true, true, false, true, session_fields}},
    {Route::answer, {"POST", "/interview/answer-text", true, true, false, true, answer_fields}},
    {Route::explain, {"POST", "/llm/explain", true, true, false, true, explain_fields}},
    {Route::chat_image, {"POST", "/llm/chat-image", true, true, false, true, chat_image_fields}},
};

struct Direction {
  std::string_view key, name;
};
constexpr Direction directions[] = {{"backend", "Backend"},
                                    {"frontend", "Frontend"},
                                    {"system-design", "System design"},
                                    {"algorithms", "Algorithms"},
                                    {"qa", "Quality assurance"}};

constexpr std::string_view solve_prompt = "Solve the task shown in this screenshot.";
// Sent to the client when a session starts. The silence limit below follows from it: 10 gives 30
// seconds.
constexpr int heartbeat_interval_seconds = 10;
// A session whose heartbeats stop for this long has ended: its device went away.
constexpr auto session_silence = std::chrono::seconds(3 * heartbeat_interval_seconds);

// Formats in UTC with whole seconds. tm counts years from 1900 and months from 0, hence the
// additions: the epoch gives 1970-01-01T00:00:00Z.
std::string rfc3339(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives an empty string for a missing key, a value of another type or a body that is no object.
// Handlers can therefore go on with a malformed body, but cannot tell a missing field from an
// empty one; optional_text can.
std::string text_field(const json::Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json::Json& body, std::string_view key) {
  if (!body.is_object() || !body.contains(key) || !body.at(key).is_string()) return std::nullopt;
  return body.at(key).get<std::string>();
}

Reply json_reply(std::uint16_t status, const json::Json& body) { return Reply::json(status, json::write(body)); }
Reply api_error(std::uint16_t status, std::string_view text) {
  return json_reply(status, json::Json{{"error", std::string(text)}});
}

struct Account {
  std::string email;
  enum class Standing { ok, unconfirmed, throttled } standing;
  std::int64_t balance_seconds;
  json::Json profile;
};

struct Grant {
  std::string email;
  Clock::time_point expires;
};

// An ended session stays in the map with active false and its end_reason, because a later
// heartbeat may still ask for them. After the start, last_heard moves with heartbeats and
// charged_until with charges, independently of each other.
struct Session {
  std::string id;
  std::string email;
  std::string device;
  bool active = true;
  std::string end_reason;
  Steady::time_point last_heard;
  Steady::time_point charged_until;
  std::shared_ptr<LiveInterview> interview;
};

// Also the key of the fault switches for the relay, so --hang-next /live/transcribe acts on the
// next connection.
constexpr std::string_view relay_path = "/live/transcribe";

// The names of a query's parameters, in order.
std::vector<std::string> query_names(std::string_view query) {
  std::vector<std::string> names;
  while (!query.empty()) {
    // The last pair has no & after it: find then gives npos, and min turns that into the rest of
    // the query. "proto=delta&lang=en" yields proto, then lang.
    const auto end = std::min(query.find('&'), query.size());
    const auto pair = query.substr(0, end);
    names.emplace_back(pair.substr(0, std::min(pair.find('='), pair.size())));
    // Skips the & as well, except after the last pair, where end + 1 would lie beyond the query
    // and remove_prefix must not go.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return names;
}

}  // namespace

// The methods that touch the changing data expect the mutex to be held already. handle,
// relay_script and the catch-all handler in install take it, and it is not recursive, so nothing
// they call may lock it again.
struct StandIn::State {
  Options options;
  Print print;
  std::mutex mutex;
  std::mt19937_64 random{std::random_device{}()};
  std::vector<Account> accounts;
  std::map<std::string, Grant, std::less<>> access;
  std::map<std::string, std::string, std::less<>> refresh;  // refresh token → e-mail
  std::vector<std::string> retired_refresh;                 // replaced by a refresh
  std::map<std::string, Session, std::less<>> sessions;
  std::map<std::string, int, std::less<>> hang_next, fail_next;
  std::size_t relay_connections = 0;

  State(Options o, Print p) : options(std::move(o)), print(std::move(p)) {
    // Only the constructor adds accounts, so the pointers that account hands out stay valid. The
    // first account starts with 3 * 3600 = 10,800 seconds; the other two have none.
    accounts.push_back({std::string(demo_email), Account::Standing::ok, 3 * 3600, empty_profile()});
    accounts.push_back({std::string(unconfirmed_email), Account::Standing::unconfirmed, 0, empty_profile()});
    accounts.push_back({std::string(throttled_email), Account::Standing::throttled, 0, empty_profile()});
    // Repeating a switch adds up: --hang-next /me given twice leaves the next two requests to /me
    // without a reply.
    for (const auto& path : options.hang_next) ++hang_next[path];
    for (const auto& path : options.fail_next) ++fail_next[path];
  }

  static json::Json empty_profile() {
    return json::Json{{"directions", json::Json::array()}, {"stack", ""}, {"codeLanguage", ""}, {"answerStyle", ""}};
  }

  std::string token(std::string_view prefix) {
    return fmt::format("{}-{:016x}{:016x}", prefix, random(), random());
  }

  // Only logs the fault. Whether the request is refused is up to the caller, and many callers
  // answer it as usual.
  void wrong(const RecordedRequest& request, std::string_view fault) { wrong(request.method, request.target, fault); }
  void wrong(std::string_view method, std::string_view target, std::string_view fault) {
    print(fmt::format("[stand-in] wrong request: {} {}: {}", method, target, fault));
  }

  // Takes one request to `path` for a fault switch when one is left.
  static bool take_switch(std::map<std::string, int, std::less<>>& switches, std::string_view path) {
    const auto it = switches.find(path);
    if (it == switches.end() || it->second == 0) return false;
    --it->second;
    return true;
  }

  // Ignores case by lowering the address it is given, not the stored one, so the addresses put in
  // by the constructor must be lower case. White space is not trimmed. Returns null for an unknown
  // address.
  Account* account(std::string_view email) {
    const auto it = std::ranges::find(accounts, lower(email), &Account::email);
    return it == accounts.end() ? nullptr : &*it;
  }

  json::Json issue_tokens(const std::string& email) {
    const auto now = Clock::now();
    // Grants are dropped an hour after they expire, not at once, so that authorize can still tell
    // an expired token from an unknown one. With a lifetime of 600 s, a token issued at 12:00
    // expires at 12:10 and goes with the first issue after 13:10.
    std::erase_if(access, [&](const auto& entry) { return entry.second.expires < now - std::chrono::hours(1); });
    auto access_token = token("at");
    auto refresh_token = token("rt");
    const auto expires = now + options.token_lifetime;
    access[access_token] = {email, expires};
    refresh[refresh_token] = email;
    return json::Json{{"accessToken", access_token}, {"refreshToken", refresh_token}, {"expiresAt", rfc3339(expires)}};
  }

  // The signed-in account of a bearer request, or the reply that refuses it.
  std::variant<Account*, Reply> authorize(const RecordedRequest& request) {
    const auto token_text = bearer_token(request);
    if (token_text.empty()) return api_error(401, "Sign in first.");
    const auto it = access.find(token_text);
    if (it == access.end()) {
      wrong(request, "an access token the stand-in never issued");
      return api_error(401, "Unknown access token.");
    }
    if (it->second.expires <= Clock::now()) {
      wrong(request, "an access token that has expired (the client refreshes 45 s before the end)");
      return api_error(401, "The access token has expired.");
    }
    // Not null, and handle relies on that: a grant carries the address of an existing account, set
    // at login and passed on by each refresh.
    return account(it->second.email);
  }

  // Ends sessions whose heartbeats stopped, and charges the active ones.
  void settle_sessions() {
    const auto now = Steady::now();
    for (auto& [id, s] : sessions) {
      if (!s.active) continue;
      // The check comes before the charge, so the time since the last charge is not billed to a
      // session that fell silent. Exactly 30 seconds of silence still pass.
      if (now - s.last_heard > session_silence) {
        s.active = false;
        s.end_reason = "expired";
        continue;
      }
      auto* a = account(s.email);
      const auto used = std::chrono::duration_cast<std::chrono::seconds>(now - s.charged_until);
      a->balance_seconds = std::max<std::int64_t>(0, a->balance_seconds - used.count());
      // Advances by the whole seconds charged, not to now, so that fractions are not lost: after
      // 2.7 s, 2 are charged and 0.7 counts towards the next charge.
      s.charged_until += used;
      if (a->balance_seconds == 0) {
        s.active = false;
        s.end_reason = "balance";
      }
    }
  }

  // There is at most one, because start_session ends the running session before it adds another.
  // Call settle_sessions first, or a session that has run out may still look active.
  Session* active_session(std::string_view email) {
    for (auto& [id, s] : sessions)
      if (s.active && s.email == email) return &s;
    return nullptr;
  }

  Reply stream(std::vector<std::string> events) {
    return Reply::chunked(200, std::move(events), options.pace)
        .header("Content-Type", "text/event-stream")
        .header("Cache-Control", "no-cache");
  }

  static std::vector<std::string> markdown_events(std::string_view markdown) {
    std::vector<std::string> events;
    // Every piece becomes one delta event; the done event after them tells the reader that the
    // answer is complete.
    for (const auto& piece : word_pieces(markdown)) events.push_back(test::sse(json::write(json::Json{{"delta", piece}})));
    events.push_back(test::sse(R"({"done":true})"));
    return events;
  }

  Reply handle(const RouteRule& route, const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // Faults are logged before the switches are consulted, so even a request that will hang or
    // fail on purpose gets its check. The switches come before authorize and need no valid token.
    const auto checked = check_request(route.rule, request);
    for (const auto& fault : checked.faults) wrong(request, fault);
    if (take_switch(hang_next, request.target)) {
      print(fmt::format("[stand-in] {} {}: no reply, as --hang-next asked", request.method, request.target));
      return Reply::never();
    }
    if (take_switch(fail_next, request.target)) {
      print(fmt::format("[stand-in] {} {}: 500, as --fail-next asked", request.method, request.target));
      return api_error(500, "The stand-in failed this request on purpose.");
    }
    const auto& body = checked.body;
    switch (route.route) {
      case Route::login: return login(request, body);
      case Route::refresh: return refresh_tokens(request, body);
      case Route::logout: return logout(body);
      default: break;
    }
    auto who = authorize(request);
    if (auto* refused = std::get_if<Reply>(&who)) return *refused;
    Account& me = *std::get<Account*>(who);
    // Done before every signed-in endpoint, so that balances are current and a heartbeat that
    // comes too late finds its session expired instead of reviving it.
    settle_sessions();
    switch (route.route) {
      case Route::me: return json_reply(200, json::Json{{"email", me.email}, {"balanceSeconds", me.balance_seconds}});
      case Route::get_profile: return json_reply(200, me.profile);
      case Route::put_profile: return save_profile(request, me, body);
      case Route::directions: return list_directions();
      case Route::render: return render(request, body);
      case Route::session_start: return start_session(request, me);
      case Route::heartbeat: return heartbeat(request, me, body);
      case Route::session_stop: return stop_session(request, me, body);
      case Route::answer: return answer(request, body);
      case Route::explain: return explain(request, body);
      case Route::chat_image: return solve(request, body);
      default: return api_error(500, "unrouted");
    }
  }

  Reply login(const RecordedRequest& request, const json::Json& body) {
    const auto email = text_field(body, "email"), password = text_field(body, "password");
    if (text::trim(email).empty() || password.empty()) return api_error(400, "Enter your e-mail and password.");
    if (email != text::trim(email)) wrong(request, "an e-mail with white space around it (the page trims it)");
    Account* a = account(email);
    // The order of the tests decides the answer: a throttled account gets 429 whatever the
    // password, an unconfirmed one gets 403 only with the right password, and an unknown address
    // gets the same 401 as a wrong password.
    if (a && a->standing == Account::Standing::throttled) return Reply::empty(429).header("Retry-After", "60");
    if (!a || password != demo_password) return Reply::empty(401);
    if (a->standing == Account::Standing::unconfirmed) return Reply::empty(403);
    print(fmt::format("[stand-in] {} signed in", a->email));
    return json_reply(200, issue_tokens(a->email));
  }

  Reply refresh_tokens(const RecordedRequest& request, const json::Json& body) {
    const auto old = text_field(body, "refreshToken");
    const auto it = refresh.find(old);
    if (it == refresh.end()) {
      if (std::ranges::find(retired_refresh, old) != retired_refresh.end())
        wrong(request, "a refresh token that an earlier refresh replaced");
      return api_error(401, "Unknown refresh token.");
    }
    // Copied before the erase, which destroys the entry it comes from.
    const std::string email = it->second;
    refresh.erase(it);
    // A refresh token works once. Its second use is refused like an unknown token, but this list
    // lets the log say why.
    retired_refresh.push_back(old);
    return json_reply(200, issue_tokens(email));
  }

  Reply logout(const json::Json& body) {
    // An unknown token gets 204 as well, so signing out twice is no error; the line is printed
    // only when a token was removed.
    if (refresh.erase(text_field(body, "refreshToken")) > 0) print("[stand-in] signed out");
    return Reply::empty(204);
  }

  Reply save_profile(const RecordedRequest& request, Account& me, const json::Json& body) {
    if (!body.is_object()) return api_error(422, "The profile is not readable.");
    // Unknown directions are only logged. The body is then stored whole, including keys that no
    // rule names, and GET /me/profile returns what was stored.
    for (const auto& d : body.value("directions", json::Json::array())) {
      const bool known = d.is_string() && std::ranges::any_of(directions, [&](const Direction& x) {
        return x.key == d.get<std::string>();
      });
      if (!known) wrong(request, fmt::format("direction {} is none of /me/directions", d.dump()));
    }
    me.profile = body;
    return Reply::empty(204);
  }

  static Reply list_directions() {
    auto list = json::Json::array();
    for (const auto& d : directions) list.push_back(json::Json{{"key", d.key}, {"name", d.name}});
    return json_reply(200, list);
  }

  Reply render(const RecordedRequest& request, const json::Json& body) {
    const auto theme = text_field(body, "theme");
    if (theme != "default" && theme != "dark") wrong(request, fmt::format("theme \"{}\" (the page sends default or dark)", theme));
    return Reply::text(200, diagram_svg(text_field(body, "source"), theme), "image/svg+xml");
  }

  Reply start_session(const RecordedRequest& request, Account& me) {
    const auto device = request.header("X-Device-Id").value_or("");
    const bool takeover = request.header("X-Session-Takeover") == "1";
    // The same device may start again, and its old session ends as restarted. Another device gets
    // 409 unless it sends X-Session-Takeover: 1, which ends the old session as takeover.
    if (Session* running = active_session(me.email)) {
      if (running->device != device && !takeover) return api_error(409, "A session is active on another device.");
      running->active = false;
      running->end_reason = running->device == device ? "restarted" : "takeover";
      print(fmt::format("[stand-in] session {} ended: {}", running->id, running->end_reason));
    }
    // No running session is lost to this refusal: settle_sessions has already ended that of an
    // account whose balance is 0.
    if (me.balance_seconds <= 0) return api_error(402, "No time is left on the balance.");
    Session s;
    // Each session gets a fresh interview, so a restart does not go on with the old one, while
    // relay connections of the same session share one and its progress.
    s.interview = std::make_shared<LiveInterview>(interview_lines());
    s.id = token("s");
    s.email = me.email;
    s.device = device;
    s.last_heard = s.charged_until = Steady::now();
    print(fmt::format("[stand-in] session {} started on device {} ({}){}", s.id, device,
                      request.header("X-Device-Name").value_or(""), takeover ? " by takeover" : ""));
    // Built before the session is moved into the map, because the move leaves s.id unspecified.
    const auto reply = json::Json{
        {"sessionId", s.id}, {"heartbeatIntervalSeconds", heartbeat_interval_seconds}, {"balanceSeconds", me.balance_seconds}};
    sessions[s.id] = std::move(s);
    return json_reply(200, reply);
  }

  // The session a heartbeat or stop names, when it is this account's.
  Session* named_session(const RecordedRequest& request, Account& me, const json::Json& body) {
    // Another account's session looks the same as a missing one and leads to 404. A wrong device
    // is only logged, and the session is still returned.
    const auto it = sessions.find(text_field(body, "sessionId"));
    if (it == sessions.end() || it->second.email != me.email) return nullptr;
    if (request.header("X-Device-Id").value_or("") != it->second.device)
      wrong(request, "X-Device-Id is not the device that started the session");
    return &it->second;
  }

  Reply heartbeat(const RecordedRequest& request, Account& me, const json::Json& body) {
    Session* s = named_session(request, me, body);
    if (!s) return api_error(404, "No such session.");
    auto reply = json::Json{{"active", s->active}};
    // An ended session is never made active again; its reply carries the reason instead:
    // restarted, takeover, stopped, expired or balance.
    if (s->active) s->last_heard = Steady::now();
    else reply["endReason"] = s->end_reason;
    reply["balanceSeconds"] = me.balance_seconds;
    return json_reply(200, reply);
  }

  Reply stop_session(const RecordedRequest& request, Account& me, const json::Json& body) {
    Session* s = named_session(request, me, body);
    if (!s) return api_error(404, "No such session.");
    // Stopping a session that has already ended also gives 204 and keeps the first end_reason.
    if (s->active) {
      s->active = false;
      s->end_reason = "stopped";
      print(fmt::format("[stand-in] session {} stopped", s->id));
    }
    return Reply::empty(204);
  }

  Reply answer(const RecordedRequest& request, const json::Json& body) {
    const auto question = text_field(body, "transcript");
    if (text::trim(question).empty() || text::char_count(question) > 3000)
      wrong(request, fmt::format("a question of {} characters (1 to 3,000 after trimming)", text::char_count(text::trim(question))));
    // A context sent empty is a fault here, while one left out is not, which is why optional_text
    // reads it. Exactly 500 characters are allowed.
    if (const auto context = optional_text(body, "context"); context && (context->empty() || text::char_count(*context) > 500))
      wrong(request, fmt::format("a context of {} characters (left out when empty, at most 500)", text::char_count(*context)));
    print(fmt::format("[stand-in] answering \"{}\"", text::first_chars(question, 80)));
    auto events = markdown_events(answer_markdown());
    events.insert(events.begin(), test::sse(json::write(json::Json{{"transcript", question}})));
    return stream(std::move(events));
  }

  Reply explain(const RecordedRequest& request, const json::Json& body) {
    const auto fragment = text_field(body, "fragment");
    if (text::trim(fragment).empty() || text::char_count(fragment) > 600)
      wrong(request, fmt::format("a fragment of {} characters (1 to 600)", text::char_count(fragment)));
    if (const auto context = optional_text(body, "answer_context"); context && text::char_count(*context) > 16000)
      wrong(request, fmt::format("an answer context of {} characters (at most 16,000)", text::char_count(*context)));
    print(fmt::format("[stand-in] explaining \"{}\"", text::first_chars(fragment, 80)));
    return stream(markdown_events(explanation_markdown(fragment)));
  }

  Reply solve(const RecordedRequest& request, const json::Json& body) {
    if (text_field(body, "prompt") != solve_prompt) wrong(request, "a prompt that is not the solve prompt");
    if (text_field(body, "media_type") != "image/png") wrong(request, "a media type that is not image/png");
    const auto mode = optional_text(body, "mode");
    if (mode == "auto") wrong(request, "mode \"auto\" (the client leaves it out)");
    std::vector<std::string> images{text_field(body, "image_base64")};
    if (body.is_object() && body.contains("images") && body["images"].is_array()) {
      const auto& list = body["images"];
      if (list.size() < 2 || list.size() > 5) wrong(request, fmt::format("{} images (2 to 5 when the list is sent)", list.size()));
      if (list.empty() || list[0] != body["image_base64"]) wrong(request, "images[0] is not image_base64");
      // The list takes the place of the single image. Its first entry is expected to repeat
      // image_base64, which would otherwise be counted twice.
      images.clear();
      // An entry that is no string still takes its place, so that the screen numbers in the log
      // match the positions in the list.
      for (const auto& item : list) images.push_back(item.is_string() ? item.get<std::string>() : std::string());
    }
    std::vector<ScreenInfo> screens;
    std::string sizes;
    for (const auto& image : images) {
      screens.push_back(inspect_screen(image));
      const auto& s = screens.back();
      if (!s.fault.empty()) wrong(request, fmt::format("screen {} is no PNG: {}", screens.size(), s.fault));
      // Only the longer side counts: 1600×900 passes, 1601×900 is logged.
      if (std::max(s.width, s.height) > 1600)
        wrong(request, fmt::format("screen {} is {}×{} (the client fits screens within 1600 pixels)", screens.size(), s.width, s.height));
      sizes += fmt::format("{}{}×{}", sizes.empty() ? "" : ", ", s.width, s.height);
    }
    print(fmt::format("[stand-in] solving {} screen{}: {}", screens.size(), screens.size() == 1 ? "" : "s", sizes));
    return stream(markdown_events(solve_markdown(screens, mode)));
  }

  // A relay connection: the session it joins and how long it may last, or its refusal.
  test::RelayScript relay_script(const test::RelayConnection& request) {
    std::lock_guard lock(mutex);
    const std::size_t number = ++relay_connections;
    const auto& target = request.target;
    const auto fault = [&](std::string_view text) { wrong("GET", target, text); };
    const auto query_at = target.find('?');
    if (target.substr(0, query_at) != relay_path) {
      fault("no such endpoint");
      return test::RelayScript::refuse(404);
    }
    const auto names = query_names(query_at == std::string::npos ? "" : std::string_view(target).substr(query_at + 1));
    if (std::ranges::find(names, "proto") == names.end() || target.find("proto=delta") == std::string::npos)
      fault("no proto=delta in the query");
    for (const auto& name : names)
      if (name != "proto" && name != "lang") fault(fmt::format("a query parameter `{}` the relay does not take", name));
    if (take_switch(hang_next, relay_path)) {
      print(fmt::format("[stand-in] relay: connection {}: no reply, as --hang-next asked", number));
      return test::RelayScript::unanswered();
    }
    if (take_switch(fail_next, relay_path)) {
      print(fmt::format("[stand-in] relay: connection {}: 500, as --fail-next asked", number));
      return test::RelayScript::refuse(500);
    }
    const auto authorization = request.header("Authorization").value_or("");
    if (!authorization.starts_with("Bearer ")) {
      fault("no Authorization header with a bearer token");
      return test::RelayScript::refuse(401);
    }
    const auto grant = access.find(std::string_view(authorization).substr(7));
    if (grant == access.end() || grant->second.expires <= Clock::now()) {
      fault(grant == access.end() ? "an access token the stand-in never issued" : "an access token that has expired");
      return test::RelayScript::refuse(401);
    }
    // handle is not involved here, so the sessions must be settled again: otherwise one whose
    // heartbeats stopped could still accept a relay connection. Audio itself does not keep a
    // session alive.
    settle_sessions();
    Session* session = active_session(grant->second.email);
    if (!session) {
      print(fmt::format("[stand-in] relay: connection {} refused: no active session", number));
      return test::RelayScript::refuse(409);
    }
    if (request.header("X-Device-Id") != session->device) fault("X-Device-Id is not the device of the session");
    // The listener shares ownership of the session's interview, which lives as long as either
    // needs it. A drop interval of 0 sets no limit.
    auto script = test::RelayScript().serve(std::make_shared<RelayListener>(session->interview, number, print),
                                            options.relay_drop_every.count() > 0
                                                ? std::optional<std::chrono::milliseconds>(options.relay_drop_every)
                                                : std::nullopt);
    if (options.relay_drop_every.count() > 0) script.drop();
    return script;
  }
};

StandIn::StandIn(Options options, Print print) : state_(std::make_unique<State>(std::move(options), std::move(print))) {}
StandIn::~StandIn() {
  // The service may still hand the relay a connection: it must not reach into the state.
  if (relay_) relay_->script_each(nullptr);
}

void StandIn::install(test::FakeService& service) {
  // The handlers keep this and a reference to the row, so the StandIn must stay at its address
  // while the service can call them.
  for (const auto& route : routes) {
    service.on(std::string(route.rule.method), std::string(route.rule.path),
               [this, &route](const RecordedRequest& request) { return state_->handle(route, request); });
  }
  // The fault switches are not consulted here: one for an unknown path has no effect.
  service.otherwise([this](const RecordedRequest& request) {
    std::lock_guard lock(state_->mutex);
    state_->wrong(request, "no such endpoint");
    return api_error(404, "No such endpoint.");
  });
  relay_ = std::make_unique<test::FakeRelay>(service);
  relay_->record_messages(false);
  // Captures the state itself, which the unique_ptr keeps at one address; the destructor withdraws
  // the script before that state goes.
  relay_->script_each([state = state_.get()](const test::RelayConnection& request) { return state->relay_script(request); });
}

}  // namespace kw::stand_in

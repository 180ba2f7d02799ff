#include "routes/board_actions.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "view/text.h"

namespace venkoip::board {

namespace {

using nlohmann::json;

// A caller's text in a log line: control bytes (a newline that would forge a line of its
// own) shown as "?".
std::string LogText(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// An action waits for the writer's commit at most this long; the writer takes actions in
// turn with reports, so only a store that does not answer makes it wait so long.
constexpr auto kActionWait = std::chrono::seconds(30);
constexpr std::size_t kMaxReason = 200;
// A hundred years: every site that reported at all is younger.
constexpr std::int64_t kMaxSilentDays = 36500;

// A request's fields, from a JSON object or a form.
struct Fields {
  bool form = false;
  json body = json::object();
  const HttpRequest* req = nullptr;

  std::optional<std::string> Text(const char* name) const {
    if (form) {
      if (!req->HasParam(name)) return std::nullopt;
      return req->Param(name);
    }
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  bool Has(const char* name) const { return form ? req->HasParam(name) : body.contains(name); }
  std::optional<std::int64_t> Number(const char* name) const {
    if (!form) {
      auto it = body.find(name);
      if (it != body.end() && it->is_number_integer()) return it->get<std::int64_t>();
    }
    std::optional<std::string> text = Text(name);
    if (!text || text->empty() || text->size() > 6) return std::nullopt;
    std::int64_t value = 0;
    for (char c : *text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  }
};

void Answer(HttpResponse& res, int status, const json& body) {
  res.status = status;
  res.Set(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Refuse(HttpResponse& res, int status, const std::string& why) {
  Answer(res, status, json{{"error", why}});
}

std::string MediaType(const HttpRequest& req) {
  std::string type = req.Header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

}  // namespace

std::optional<TimeMs> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM, then optionally :SS, .fraction, and Z or +HH:MM / -HH:MM.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2);
  if (!year || !month || !day || !hour || !minute || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) {
    return std::nullopt;
  }
  std::size_t at = 16;
  int second = 0;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == ':') {
    auto s = digits(at + 1, 2);
    if (!s || *s > 60) return std::nullopt;
    second = *s;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      std::size_t n = 0;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
        if (n < 3) millis = millis * 10 + (text[at] - '0');
      }
      if (n == 0) return std::nullopt;
      for (; n < 3; ++n) millis *= 10;
    }
  }
  std::int64_t offset_min = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto h = digits(at + 1, 2), m = digits(at + 4, 2);
    if (!h || !m || text[at + 3] != ':' || *h > 23 || *m > 59) return std::nullopt;
    offset_min = (text[at] == '+' ? 1 : -1) * (*h * 60 + *m);
    at += 6;
  }
  if (at != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = second;
  const std::int64_t seconds = timegm(&tm);
  return (seconds - offset_min * 60) * 1000 + millis;
}


namespace {

// The routes' shared work; lives as long as the routes that hold it.
class Actions {
 public:
  Actions(BoardServer& board, BoardSources& sources, const FormTokens& tokens, bool tls)
      : board_(board), sources_(sources), tokens_(tokens), tls_(tls) {}

  // POST /api/sites/<site_key>/(forget|silence|unsilence)
  void OnSite(const HttpRequest& req, HttpResponse& res) const;
  // POST /api/forget
  void OnSelection(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::optional<Fields> Admit(const HttpRequest& req, HttpResponse& res, std::string& actor) const;
  void Run(const Fields& fields, HttpResponse& res, Action action, const std::string& back) const;

  BoardServer& board_;
  BoardSources& sources_;
  const FormTokens& tokens_;
  bool tls_;
};

// Everything before the writer: the role, the cross-site rule, the body; on the way, what the
// request asks for. Returns the action's fields, or answers and returns nothing.
std::optional<Fields> Actions::Admit(const HttpRequest& req, HttpResponse& res,
                                     std::string& actor) const {
  std::optional<Caller> caller = board_.CallerOf(req);
  if (!caller || !Permits(caller->role, Role::kAdmin)) {
    Refuse(res, 403, "this caller may read the board but not act on it");
    return std::nullopt;
  }
  const OriginCheck origin =
      CheckOrigin(req.Header("Sec-Fetch-Site"), req.Header("Origin"), req.Header("Host"), tls_);
  if (!origin.allowed) {
    Refuse(res, 403, "a request from another origin cannot act on the board");
    return std::nullopt;
  }
  Fields fields;
  fields.req = &req;
  const std::string type = MediaType(req);
  if (type == "application/x-www-form-urlencoded" || type == "multipart/form-data" ||
      type == "text/plain") {
    fields.form = true;
    if (type != "application/x-www-form-urlencoded" || !origin.vouched ||
        !tokens_.Valid(caller->name, req.Param("csrf"))) {
      Refuse(res, 403, "a form must come from the board's own page, with its token");
      return std::nullopt;
    }
  } else if (type == "application/json") {
    fields.body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (!fields.body.is_object()) {
      Refuse(res, 400, "the body must be a JSON object");
      return std::nullopt;
    }
  } else if (!req.body.empty() || !type.empty()) {
    Refuse(res, 415, "send application/json (or a form from the board's page)");
    return std::nullopt;
  } else {
    // No body at all: nothing a browser's form sends, and nothing to read.
    fields.body = json::object();
  }
  actor = caller->name.empty() ? std::string("local") : caller->name;
  return fields;
}

// Queues the action and answers with its outcome: JSON, or back to a page for a form.
void Actions::Run(const Fields& fields, HttpResponse& res, Action action,
                  const std::string& back) const {
  const bool dry_run = action.dry_run;
  // For the log: what was acted on, by whom, as text that cannot break the line.
  const bool selection = action.kind == Action::Kind::kForgetSelection;
  const std::string subject = LogText(selection ? SelectionText(action) : SiteKey(action.site));
  const std::string actor = LogText(action.actor);
  const char* verb = action.kind == Action::Kind::kSilence     ? "silence"
                     : action.kind == Action::Kind::kUnsilence ? "unsilence"
                                                               : "forget";
  std::future<ActionResult> pending = sources_.writer.Act(std::move(action));
  if (pending.wait_for(kActionWait) != std::future_status::ready) {
    Refuse(res, 503, "the store did not commit the action in time; it may still be applied");
    return;
  }
  const ActionResult result = pending.get();
  if (result.status == ActionResult::Status::kNoSuchSite) {
    Refuse(res, 404, "no such site");
    return;
  }
  if (result.status == ActionResult::Status::kStoreFailed) {
    Refuse(res, 503, "the store refused the action; nothing changed");
    return;
  }
  if (dry_run) {
    Answer(res, 200, json{{"dry_run", true}, {"count", result.count}});
    return;
  }
  std::fprintf(stderr, "venkoip-board: %s of %s by %s: %zu site%s\n", verb, subject.c_str(),
               actor.c_str(), result.count, result.count == 1 ? "" : "s");
  if (result.event.id == 0) {
    // A selection that took no site: nothing changed, so there is no event and no id.
    Answer(res, 200, json{{"event", EventName(result.event.kind)}, {"count", 0}});
    return;
  }
  if (fields.form) {
    res.status = 303;
    res.SetHeader("Location", back);
    return;
  }
  Answer(res, 200, json{{"event", EventName(result.event.kind)},
                        {"id", result.event.id},
                        {"count", result.count}});
}

void Actions::OnSite(const HttpRequest& req, HttpResponse& res) const {
  // The key as sent in the path (as for the GET route): %2F must stay part of it. Any other
  // path under /api/sites/ is no route at all.
  constexpr std::string_view kPrefix = "/api/sites/";
  const std::string_view path = req.path;
  const std::size_t slash = path.rfind('/');
  const std::string_view verb = path.substr(slash + 1);
  if (slash <= kPrefix.size() || (verb != "forget" && verb != "silence" && verb != "unsilence")) {
    NotFound(res);
    return;
  }
  std::string actor;
  std::optional<Fields> fields = Admit(req, res, actor);
  if (!fields) return;
  std::optional<std::string> id = DecodeSiteKey(path.substr(kPrefix.size(), slash - kPrefix.size()));
  if (!id) {
    Refuse(res, 404, "no such site");
    return;
  }
  Action action;
  action.actor = actor;
  action.site = *id;
  const std::string page = "/sites/" + SiteKey(*id);  // the page's own spelling of the key
  if (verb == "forget") {
    if (fields->form && fields->Text("confirm") != "yes") {
      Refuse(res, 400, "tick the confirmation to forget a site");
      return;
    }
    action.kind = Action::Kind::kForget;
    Run(*fields, res, std::move(action), "/");
  } else if (verb == "silence") {
    const std::optional<std::string> until = fields->Text("until");
    // A plain value, not an optional: GCC 12 at -O2 takes the optional's value for possibly
    // uninitialised after the check below.
    TimeMs at = 0;
    if (until) {
      if (std::optional<TimeMs> parsed = ParseUtcTime(*until)) at = *parsed;
    }
    std::optional<std::string> reason = fields->Text("reason");
    if (at == 0 || at <= sources_.clock.NowMs()) {
      Refuse(res, 400, "until must be a time to come (RFC 3339, or YYYY-MM-DDTHH:MM in UTC)");
      return;
    }
    if (!reason || reason->empty() || reason->size() > kMaxReason) {
      Refuse(res, 400, "a reason of 1 to 200 bytes is required");
      return;
    }
    action.kind = Action::Kind::kSilence;
    action.until = at;
    action.reason = *reason;
    Run(*fields, res, std::move(action), page);
  } else {
    action.kind = Action::Kind::kUnsilence;
    Run(*fields, res, std::move(action), page);
  }
}

void Actions::OnSelection(const HttpRequest& req, HttpResponse& res) const {
  std::string actor;
  std::optional<Fields> fields = Admit(req, res, actor);
  if (!fields) return;
  Action action;
  action.kind = Action::Kind::kForgetSelection;
  action.actor = actor;
  action.silent_days = fields->Number("silent_days");
  action.pattern = fields->Text("pattern");
  // A negative count would select every site, and a huge one overflows the cut; a value that
  // is no whole number must not leave the pattern to act alone.
  if (fields->Has("silent_days") &&
      (!action.silent_days || *action.silent_days < 1 || *action.silent_days > kMaxSilentDays)) {
    Refuse(res, 400, "silent_days must be a whole number from 1 to " + std::to_string(kMaxSilentDays));
    return;
  }
  if ((action.pattern && action.pattern->empty()) || (!action.silent_days && !action.pattern)) {
    Refuse(res, 400, "give silent_days (a whole number of days) and/or a non-empty pattern");
    return;
  }
  // "dry_run": true (or a form's dry_run=1) answers how many sites the selection takes now
  // and takes none, so that a script or an operator sees the count before acting.
  if (fields->Has("dry_run")) {
    if (fields->form) {
      const std::string text = fields->req->Param("dry_run");
      if (text != "1" && text != "0") {
        Refuse(res, 400, "dry_run must be 1 or 0");
        return;
      }
      action.dry_run = text == "1";
    } else {
      const json& flag = fields->body["dry_run"];
      if (!flag.is_boolean()) {
        Refuse(res, 400, "dry_run must be true or false");
        return;
      }
      action.dry_run = flag.get<bool>();
    }
  }
  Run(*fields, res, std::move(action), "/");
}

}  // namespace

void RouteActions(std::vector<Route>& routes, BoardServer& board, BoardSources& sources,
                  const FormTokens& tokens, bool tls) {
  auto actions = std::make_shared<const Actions>(board, sources, tokens, tls);
  routes.push_back({"POST", "/api/sites/", true,
                    [actions](const HttpRequest& req, HttpResponse& res) { actions->OnSite(req, res); }});
  routes.push_back({"POST", "/api/forget", false, [actions](const HttpRequest& req, HttpResponse& res) {
                      actions->OnSelection(req, res);
                    }});
}

}  // namespace venkoip::board

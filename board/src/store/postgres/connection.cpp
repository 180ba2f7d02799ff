#include "store/postgres/connection.h"

namespace venkoip::board::postgres {

namespace {

// The server's type ids of the parameters we send (pg_type.oid, fixed for built-in types).
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kInt8ArrayOid = 1016;
constexpr Oid kByteaArrayOid = 1001;

constexpr int kText = 0;
constexpr int kBinary = 1;

// Bounds in front of the caller's text, which may override each of them (libpq takes the
// last value given for a keyword, and the text is expanded after these).
// - connect_timeout: no connection attempt (to each host of a list) takes longer.
// - keepalives and tcp_user_timeout: a server or network that goes silent under an open
//   TCP connection is noticed within about half a minute instead of the kernel's hours,
//   so no call waits for an answer that will never come.
// - statement_timeout: the server cancels a statement (a lock wait included) after 30 s;
//   idle_in_transaction_session_timeout ends a session left inside a transaction.
constexpr const char* kDefaultKeywords[] = {
    "connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout", "options", "fallback_application_name", "client_encoding",
};
constexpr const char* kDefaultValues[] = {
    "10", "10", "5", "3", "30000",
    "-c statement_timeout=30000 -c idle_in_transaction_session_timeout=60000",
    "venkoip-board", "UTF8",
};
static_assert(std::size(kDefaultKeywords) == std::size(kDefaultValues));

// The server's message on one line (its DETAIL and HINT lines joined), for the board's log.
std::string Trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

void Params::Add(Oid type, std::string value, int format, bool null) {
  types_.push_back(type);
  values_.push_back(std::move(value));
  formats_.push_back(format);
  nulls_.push_back(null);
}

std::vector<const char*> Params::Values() const {
  std::vector<const char*> values;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    values.push_back(nulls_[i] ? nullptr : values_[i].data());
  }
  return values;
}

std::vector<int> Params::Lengths() const {
  std::vector<int> lengths;
  for (const std::string& value : values_) lengths.push_back(static_cast<int>(value.size()));
  return lengths;
}

Params& Params::Bytes(std::string_view bytes) {
  Add(kByteaOid, std::string(bytes), kBinary);
  return *this;
}

Params& Params::Text(std::string_view text) {
  Add(kTextOid, std::string(text), kBinary);
  return *this;
}

Params& Params::OptionalText(const std::optional<std::string>& text) {
  Add(kTextOid, text.value_or(std::string()), kBinary, !text);
  return *this;
}

Params& Params::Int(std::int64_t value) {
  std::string bytes(8, '\0');
  const auto bits = static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (56 - 8 * i));
  Add(kInt8Oid, std::move(bytes), kBinary);
  return *this;
}

Params& Params::Ints(const std::vector<std::int64_t>& values) {
  // The array's text form is far simpler than its binary one, and numbers need no escaping.
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    text += std::to_string(values[i]);
  }
  text += '}';
  Add(kInt8ArrayOid, std::move(text), kText);
  return *this;
}

Params& Params::ByteArrays(const std::vector<std::string>& values) {
  // In the array's text form each element is quoted, with bytea's hex form inside:
  // {"\\x6869",...} (the array's own escape doubles the backslash).
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ',';
    text += "\"\\\\x";
    for (unsigned char byte : values[i]) {
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
    text += '"';
  }
  text += '}';
  Add(kByteaArrayOid, std::move(text), kText);
  return *this;
}

std::string Result::Bytes(int row, int column) const {
  const int size = PQgetlength(result_.get(), row, column);
  if (size <= 0) return std::string();
  return std::string(PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(size));
}

std::int64_t Result::Int(int row, int column) const {
  // Binary integers are big-endian, 2, 4 or 8 bytes by type.
  const int size = PQgetlength(result_.get(), row, column);
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column));
  if (size != 2 && size != 4 && size != 8) {
    if (IsNull(row, column)) return 0;
    throw StoreError("column " + std::to_string(column) + " is not an integer");
  }
  std::uint64_t bits = (bytes[0] & 0x80) != 0 ? ~std::uint64_t{0} : 0;  // sign
  for (int i = 0; i < size; ++i) bits = (bits << 8) | bytes[i];
  return static_cast<std::int64_t>(bits);
}

std::int64_t Result::Changed() const {
  const char* count = PQcmdTuples(result_.get());
  return count != nullptr && *count != '\0' ? std::stoll(count) : 0;
}

Connection::Connection(const std::string& conninfo) {
  std::vector<const char*> keywords(std::begin(kDefaultKeywords), std::end(kDefaultKeywords));
  std::vector<const char*> values(std::begin(kDefaultValues), std::end(kDefaultValues));
  keywords.push_back("dbname");  // expanded: the caller's URI or key=value text
  values.push_back(conninfo.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (conn_ == nullptr) throw StoreError("cannot connect to the database: out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string message = "cannot connect to the database: " + Trimmed(PQerrorMessage(conn_));
    PQfinish(conn_);
    conn_ = nullptr;
    throw StoreError(message);
  }
}

Connection::~Connection() { PQfinish(conn_); }

void Connection::Fail(PGresult* result, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += Trimmed(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  if (message.size() == what.size() + 2) message += Trimmed(PQerrorMessage(conn_));
  PQclear(result);
  throw StoreError(message);
}

Result Connection::Exec(std::string_view sql, const Params& params) {
  const std::vector<const char*> values = params.Values();
  const std::vector<int> lengths = params.Lengths();
  const std::string text(sql);
  PGresult* result = PQexecParams(
      conn_, text.c_str(), static_cast<int>(values.size()),
      params.types_.data(), values.data(), lengths.data(),
      params.formats_.data(), kBinary);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) Fail(result, "statement");
  return Result(result);
}

void Connection::Run(const char* sql) {
  PGresult* result = PQexec(conn_, sql);
  const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(result, "statement");
  PQclear(result);
}

bool Connection::InTransaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

Pipeline::Pipeline(Connection& db) : db_(db) {
  if (PQenterPipelineMode(db_.conn_) != 1) db_.Fail(nullptr, "pipeline");
}

Pipeline::~Pipeline() {
  if (!checks_.empty()) {
    try {
      Sync();
    } catch (const StoreError&) {
      // Already reported by the Send or Sync that threw first.
    }
  }
  if (PQexitPipelineMode(db_.conn_) != 1) db_.unusable_ = true;
}

void Pipeline::Send(std::string_view sql, const Params& params, Check check) {
  const std::vector<const char*> values = params.Values();
  const std::vector<int> lengths = params.Lengths();
  auto [prepared, fresh] = db_.prepared_.try_emplace(std::string(sql));
  if (fresh) {
    prepared->second = "venkoip_" + std::to_string(++db_.statements_);
    if (PQsendPrepare(db_.conn_, prepared->second.c_str(), prepared->first.c_str(),
                      static_cast<int>(values.size()), params.types_.data()) != 1) {
      db_.prepared_.erase(prepared);
      db_.Fail(nullptr, "statement");
    }
    checks_.push_back(nullptr);  // the preparation's own answer
  }
  if (PQsendQueryPrepared(db_.conn_, prepared->second.c_str(), static_cast<int>(values.size()),
                          values.data(), lengths.data(), params.formats_.data(), kBinary) != 1) {
    db_.Fail(nullptr, "statement");
  }
  checks_.push_back(std::move(check));
  if (checks_.size() >= kDepth) Sync();
}

void Pipeline::Sync() {
  std::vector<Check> checks;
  checks.swap(checks_);
  if (PQpipelineSync(db_.conn_) != 1) db_.Fail(nullptr, "pipeline");
  std::string failure;
  for (const Check& check : checks) {
    PGresult* result = PQgetResult(db_.conn_);
    if (result == nullptr) {
      // No answer at all: the connection went away.
      if (failure.empty()) failure = "statement: " + Trimmed(PQerrorMessage(db_.conn_));
      db_.unusable_ = true;
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      const Result owned(result);
      if (failure.empty() && check) {
        try {
          check(owned);
        } catch (const StoreError& error) {
          failure = error.what();
        }
      }
    } else {
      // PGRES_PIPELINE_ABORTED: skipped after an earlier failure, which is the one to tell.
      if (failure.empty() && status != PGRES_PIPELINE_ABORTED) {
        failure = "statement: " + Trimmed(PQresultErrorMessage(result));
      }
      PQclear(result);
    }
    // Each statement's answers end with a null.
    while ((result = PQgetResult(db_.conn_)) != nullptr) PQclear(result);
  }
  if (!db_.unusable_) {
    PGresult* sync = PQgetResult(db_.conn_);
    if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
      if (failure.empty()) failure = "pipeline: " + Trimmed(PQerrorMessage(db_.conn_));
      db_.unusable_ = true;
    }
    PQclear(sync);
  }
  if (!failure.empty()) {
    // A preparation the server skipped or refused left no statement behind: prepare each
    // one again (under a new name) the next time it is sent.
    db_.prepared_.clear();
    throw StoreError(failure);
  }
}

void Connection::Rollback() noexcept {
  if (Broken() || !InTransaction()) return;
  PQclear(PQexec(conn_, "ROLLBACK"));
}

}  // namespace venkoip::board::postgres

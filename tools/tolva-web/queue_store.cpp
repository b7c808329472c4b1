/*
 * Keeps jobs, presets and settings in three SQLite tables behind one connection. Each public
 * method takes the mutex, prepares its own statement, runs it and finalizes it before the mutex is
 * released, so no statement outlives a call and threads can share the store. Open must succeed
 * before any other method is used. RowOf and kColumns together define how a row becomes a JobRow,
 * while Add and Update list their columns themselves.
 */
#include "queue_store.h"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

namespace tolva_web {

namespace {

// Runs at every Open, so each statement must bear repeating. The closing UPDATE requeues jobs that
// a previous process left running or paused; it resets their progress but keeps throttle, error
// and log. AUTOINCREMENT makes sure that the id of a removed job is not given to a later one.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    input TEXT NOT NULL,
    output TEXT NOT NULL,
    options TEXT NOT NULL,
    segments INTEGER NOT NULL,
    state TEXT NOT NULL,
    progress REAL NOT NULL,
    throttle INTEGER NOT NULL,
    error TEXT NOT NULL,
    log TEXT NOT NULL,
    summary TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS presets (name TEXT PRIMARY KEY, options TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
UPDATE jobs SET state = 'queued', progress = 0 WHERE state IN ('running', 'paused');
)";

// RowOf reads these columns by position, 0 for id to 10 for summary, so a change of order or a new
// column has to be made in both places.
constexpr const char* kColumns =
    "id, input, output, options, segments, state, progress, throttle, error, log, summary";

// One prepared statement, finalized when it goes.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_pStmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_pStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as the result of WordsJson
    // may be bound. Indices count from 1 here, while the columns read below count from 0.
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(m_pStmt, index, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(m_pStmt, index, value);
        return *this;
    }
    Statement& Bind(int index, double value) {
        sqlite3_bind_double(m_pStmt, index, value);
        return *this;
    }
    // True only when a row is ready. An INSERT, UPDATE or DELETE that succeeds gives false as
    // well, which is why the writing methods do not look at the result.
    bool Step() { return sqlite3_step(m_pStmt) == SQLITE_ROW; }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(m_pStmt, column);
        // A NULL column comes back as an empty string. The text is copied, since SQLite's pointer
        // lasts only until the next step or the finalize.
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    int64_t Int(int column) const { return sqlite3_column_int64(m_pStmt, column); }
    double Real(int column) const { return sqlite3_column_double(m_pStmt, column); }

  private:
    sqlite3_stmt* m_pStmt = nullptr;
};

std::string WordsJson(const std::vector<std::string>& words) {
    return nlohmann::json(words).dump();
}

std::vector<std::string> WordsOf(const std::string& text) {
    // Text that is not JSON, or is no array, gives an empty list instead of an exception.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_array() ? parsed.get<std::vector<std::string>>() : std::vector<std::string>{};
}

JobRow RowOf(const Statement& statement) {
    JobRow row;
    row.id = statement.Int(0);
    row.input = statement.Text(1);
    row.output = statement.Text(2);
    row.options = WordsOf(statement.Text(3));
    row.segments = statement.Int(4) != 0;
    row.state = statement.Text(5);
    row.progress = statement.Real(6);
    row.throttle = static_cast<int>(statement.Int(7));
    row.error = statement.Text(8);
    row.log = statement.Text(9);
    row.summary = statement.Text(10);
    return row;
}

}  // namespace

bool QueueStore::Open(const std::string& path, std::string* error) {
    std::lock_guard lock(m_mutex);
    // SQLite normally hands out a handle even when opening fails. The message is read from it, and
    // the destructor closes it.
    if (sqlite3_open(path.c_str(), &m_pDb) != SQLITE_OK) {
        *error = "cannot open the queue '" + path + "': " + sqlite3_errmsg(m_pDb);
        return false;
    }
    // When another connection holds the file's lock, a statement retries for up to 5 seconds
    // before it fails as busy.
    sqlite3_busy_timeout(m_pDb, 5000);
    // WAL: every commit is in the file before the call returns, and readers do not block the
    // writer.
    char* message = nullptr;
    if (sqlite3_exec(m_pDb, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message) != SQLITE_OK ||
        sqlite3_exec(m_pDb, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = "cannot open the queue '" + path + "': " + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    return true;
}

QueueStore::~QueueStore() {
    sqlite3_close(m_pDb);
}

int64_t QueueStore::Add(const JobRow& job) {
    // The lock is declared before the statement and so released after it: the statement is
    // finalized while the connection is still held. The other methods keep the same order.
    std::lock_guard lock(m_mutex);
    Statement insert(m_pDb,
                     "INSERT INTO jobs (input, output, options, segments, state, progress, "
                     "throttle, error, log, summary) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The braces around int64_t pick the overload; a bool or an int would fit the int64_t and the
    // double version equally well and not compile.
    insert.Bind(1, job.input)
        .Bind(2, job.output)
        .Bind(3, WordsJson(job.options))
        .Bind(4, int64_t{job.segments})
        .Bind(5, job.state)
        .Bind(6, job.progress)
        .Bind(7, int64_t{job.throttle})
        .Bind(8, job.error)
        .Bind(9, job.log)
        .Bind(10, job.summary)
        .Step();
    // The row id belongs to the connection's latest insert, so it must be read under the same
    // lock, before another thread can add a job.
    return sqlite3_last_insert_rowid(m_pDb);
}

void QueueStore::Update(const JobRow& job) {
    std::lock_guard lock(m_mutex);
    // Input, output, options and segments are not written: they stay as Add stored them, whatever
    // the given row holds. An id that is no longer there changes nothing.
    Statement update(m_pDb,
                     "UPDATE jobs SET state = ?, progress = ?, throttle = ?, error = ?, log = ?, "
                     "summary = ? WHERE id = ?");
    update.Bind(1, job.state)
        .Bind(2, job.progress)
        .Bind(3, int64_t{job.throttle})
        .Bind(4, job.error)
        .Bind(5, job.log)
        .Bind(6, job.summary)
        .Bind(7, job.id)
        .Step();
}

// Writes the one column, so a frequent progress report cannot put back an old state or log from a
// stale copy of the row.
void QueueStore::SetProgress(int64_t id, double progress) {
    std::lock_guard lock(m_mutex);
    Statement(m_pDb, "UPDATE jobs SET progress = ? WHERE id = ?")
        .Bind(1, progress)
        .Bind(2, id)
        .Step();
}

std::optional<JobRow> QueueStore::Get(int64_t id) {
    std::lock_guard lock(m_mutex);
    Statement select(m_pDb,
                     (std::string("SELECT ") + kColumns + " FROM jobs WHERE id = ?").c_str());
    select.Bind(1, id);
    if (!select.Step()) {
        return std::nullopt;
    }
    return RowOf(select);
}

JobPage QueueStore::List(int64_t offset, int64_t limit) {
    std::lock_guard lock(m_mutex);
    JobPage page;
    // The total counts all jobs and not just the page: with 45 jobs, limit 20 and offset 40 give 5
    // rows and a total of 45. Both queries run under one lock, so no other caller of this store
    // can change the table between them.
    Statement count(m_pDb, "SELECT COUNT(*) FROM jobs");
    if (count.Step()) {
        page.total = count.Int(0);
    }
    Statement select(
        m_pDb,
        (std::string("SELECT ") + kColumns + " FROM jobs ORDER BY id LIMIT ? OFFSET ?").c_str());
    // LIMIT stands first in the SQL, so the two are bound in the reverse order of the parameters.
    select.Bind(1, limit).Bind(2, offset);
    while (select.Step()) {
        page.jobs.push_back(RowOf(select));
    }
    return page;
}

std::vector<int64_t> QueueStore::Queued() {
    std::lock_guard lock(m_mutex);
    std::vector<int64_t> ids;
    Statement select(m_pDb, "SELECT id FROM jobs WHERE state = 'queued' ORDER BY id");
    while (select.Step()) {
        ids.push_back(select.Int(0));
    }
    return ids;
}

bool QueueStore::Remove(int64_t id) {
    std::lock_guard lock(m_mutex);
    // The temporary statement is finalized at the end of this line, and the count of changed rows
    // then tells whether the id existed.
    Statement(m_pDb, "DELETE FROM jobs WHERE id = ?").Bind(1, id).Step();
    return sqlite3_changes(m_pDb) > 0;
}

bool QueueStore::OutputTaken(const std::string& output) {
    std::lock_guard lock(m_mutex);
    // Jobs in every state count, finished ones too, until they are removed. The path is compared
    // as exact text.
    Statement select(m_pDb, "SELECT 1 FROM jobs WHERE output = ?");
    select.Bind(1, output);
    return select.Step();
}

std::map<std::string, std::string> QueueStore::Presets() {
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::string> presets;
    Statement select(m_pDb, "SELECT name, options FROM presets");
    while (select.Step()) {
        presets[select.Text(0)] = select.Text(1);
    }
    return presets;
}

void QueueStore::SavePreset(const std::string& name, const std::string& preset) {
    std::lock_guard lock(m_mutex);
    // The name is the primary key, so saving under a name in use replaces that preset.
    Statement(m_pDb, "INSERT OR REPLACE INTO presets (name, options) VALUES (?, ?)")
        .Bind(1, name)
        .Bind(2, preset)
        .Step();
}

bool QueueStore::RemovePreset(const std::string& name) {
    std::lock_guard lock(m_mutex);
    Statement(m_pDb, "DELETE FROM presets WHERE name = ?").Bind(1, name).Step();
    return sqlite3_changes(m_pDb) > 0;
}

std::string QueueStore::Setting(const std::string& key, const std::string& fallback) {
    std::lock_guard lock(m_mutex);
    Statement select(m_pDb, "SELECT value FROM settings WHERE key = ?");
    select.Bind(1, key);
    // The fallback is only for a key that was never set; a stored empty value is returned as it
    // is.
    return select.Step() ? select.Text(0) : fallback;
}

void QueueStore::SetSetting(const std::string& key, const std::string& value) {
    std::lock_guard lock(m_mutex);
    Statement(m_pDb, "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)")
        .Bind(1, key)
        .Bind(2, value)
        .Step();
}

}  // namespace tolva_web

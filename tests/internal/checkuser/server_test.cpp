/*
 * Runs the CheckUser service on a real port and queries it with curl, comparing status, content
 * type and body. The fixture first fills a migrated database and adds live sessions to the
 * process-wide session manager, then starts the server on them. An answer thus joins stored limits
 * and expiry dates with the sessions counted in memory. Further tests cover starting, stopping, a
 * busy port, start-up from stored settings and a closed database.
 */
#include "internal/checkuser/server.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sessions/manager.hpp"
#include "support/migrated_db.hpp"
#include "support/process.hpp"

namespace checkuser {
namespace {

using namespace std::chrono_literals;

// A status of 0 means that curl got no HTTP response at all, for example because the connection
// was refused.
struct CurlAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// A CheckUser server on a free port over a migrated database holding a few
// accounts, and curl as the client.
class CheckUserTest : public ::testing::Test {
 protected:
  // The accounts are in place before the server starts, and a failed start ends the test here,
  // before its body runs.
  void SetUp() override {
    db_ = testsupport::MigratedDatabase();
    tmp_ = testsupport::TempDir("checkuser");
    Seed();
    port_ = testsupport::FreePort();
    auto st = server_.Start(db_->Pool(), port_);
    ASSERT_TRUE(st.ok()) << st.error().message;
  }
  void TearDown() override {
    (void)server_.Stop();
    // The session manager is shared by the whole process, so sessions left in it would add to what
    // later tests find there.
    for (const auto& id : sessions_) sessions::GetManager().Remover(id);
    std::filesystem::remove_all(tmp_);
  }

  // Inserts an account; returns its id.
  std::string User(const std::string& login, bool ativo = true, bool deletado = false) {
    // RETURNING id::text hands the generated id back as a string, ready to be spliced into later
    // statements.
    std::string id = Scalar(
        "INSERT INTO usuarios (nome, usuario, senha_hash, perfil, ativo, deletado_em) VALUES ('n', '" +
        login + "', 'x', 'cliente', " + (ativo ? "true" : "false") + ", " +
        (deletado ? "now()" : "NULL") + ") RETURNING id::text");
    return id;
  }
  // Uses admin_ as the creator, so that account must have been inserted before.
  void Client(const std::string& id, int limite) {
    db_->Exec("INSERT INTO clientes (id, limite_conexoes, criado_por_id, criado_por_tipo) VALUES ('" + id +
              "', " + std::to_string(limite) + ", '" + admin_ + "', 'admin')");
  }
  // The period starts 40 days before it ends. Converting to UTC gives the columns the same
  // wall-clock time whatever the session's time zone is.
  void Subscription(const std::string& id, long long expiraUnix, bool ativo) {
    db_->Exec("INSERT INTO assinaturas_clientes (cliente_id, plano_id, inicia_em, expira_em, ativo) VALUES ('" +
              id + "', '" + plano_ + "', to_timestamp(" + std::to_string(expiraUnix - 40 * 86400) +
              ") AT TIME ZONE 'UTC', to_timestamp(" + std::to_string(expiraUnix) + ") AT TIME ZONE 'UTC', " +
              (ativo ? "true" : "false") + ")");
  }
  std::string Scalar(const std::string& sql) {
    auto r = db_->Pool()->Run(utils::Deadline::In(10s), [&](pqxx::nontransaction& tx) {
      // exec1 insists on exactly one row, so this helper suits single-value queries only.
      return tx.exec1(sql)[0].as<std::string>();
    });
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // An error marks the test as failed but does not stop it; the caller goes on with an empty
    // string.
    return r.ok() ? *r : "";
  }
  void LiveSession(const std::string& usuarioID) {
    auto s = std::make_shared<sessions::Sessao>();
    // The number of sessions so far is part of the id, so two sessions of one user differ:
    // sess-0-... and sess-1-...
    s->ID = "sess-" + std::to_string(sessions_.size()) + "-" + usuarioID;
    s->UsuarioID = usuarioID;
    s->Plano = std::make_shared<sessions::Plano>();
    s->IniciadaEm = s->UltimaAtiv = sessions::Clock::now();
    sessions::GetManager().Adicionar(s);
    // Remembered so that TearDown can take the session out again.
    sessions_.push_back(s->ID);
  }

  void Seed() {
    // The administrator and the plan come first because Client and Subscription refer to their
    // ids.
    admin_ = User("root-admin");
    plano_ = Scalar("INSERT INTO planos (nome) VALUES ('p') RETURNING id::text");
    long long now = std::time(nullptr);
    ana_ = User("Ana");
    Client(ana_, 3);
    // Of Ana's active subscriptions the one ending last counts, so 10 days are expected and not 2.
    // The extra hour keeps the truncated count at 10 while the test runs.
    Subscription(ana_, now + 10 * 86400 + 3600, true);
    Subscription(ana_, now + 2 * 86400, true);
    Subscription(ana_, now + 400 * 86400, false);  // inactive: ignored
    anaExpira_ = now + 10 * 86400 + 3600;
    // This account has no subscription and no sessions, so a wrong pick between the two logins
    // changes nearly the whole answer.
    anaLower_ = User("ana");  // another account whose login differs only in case
    Client(anaLower_, 5);
    // Has no clientes row; the service then answers with a connection limit of 1.
    semCliente_ = User("semcliente");
    vencido_ = User("vencido");
    Client(vencido_, 2);
    Subscription(vencido_, now - 86400, true);
    User("inativo", false);
    User("deletado", true, true);
    // Two sessions for Ana and none for the others give the connection count of 2 expected below.
    LiveSession(ana_);
    LiveSession(ana_);
  }

  CurlAnswer Curl(std::vector<std::string> args) {
    std::string out = tmp_ + "/body";
    // Removes the previous answer, which would otherwise be read again if curl wrote no file this
    // time.
    std::filesystem::remove(out);
    // The body goes to a file, so stdout holds just the status and, after a newline, the content
    // type.
    std::vector<std::string> argv = {"curl", "-sS", "-o", out, "-w", "%{http_code}\n%{content_type}"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::Subprocess p(argv);
    p.Wait(2min);
    CurlAnswer a;
    std::string meta = p.Stdout();
    auto nl = meta.find('\n');
    // Without a response curl prints 000, which becomes 0.
    a.status = std::atoi(meta.substr(0, nl).c_str());
    if (nl != std::string::npos) a.contentType = meta.substr(nl + 1);
    a.body = testsupport::ReadFile(out);
    return a;
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Date(long long unix) const {
    std::time_t t = unix;
    // Formats the day in UTC, as the service does; local time could give the neighbouring day.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%d/%m/%Y", &tm);
    return buf;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  std::string tmp_;
  // Declared after db_ and so destroyed before it, since members go in reverse order.
  Server server_;
  int port_ = 0;
  std::string admin_, plano_, ana_, anaLower_, semCliente_, vencido_;
  long long anaExpira_ = 0;
  std::vector<std::string> sessions_;
};

TEST_F(CheckUserTest, FormatsExactBytes) {
  std::string date = Date(anaExpira_);
  // Lookups by path answer 404 or 403 for missing, deleted or inactive accounts. The format chosen
  // by a POST body answers 200 instead, with "Null" in each field but the name.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      // Format 0, the name in other letter case: the stored login comes back.
      {{URL("/check/ANA")},
       200,
       "{\"count_connections\":2,\"expiration_date\":\"" + date + "\",\"expiration_days\":10,\"id\":\"" + ana_ +
           "\",\"limit_connections\":3,\"username\":\"Ana\"}\n"},
      // The exact login wins over another account differing in case.
      {{URL("/check/ana")},
       200,
       "{\"count_connections\":0,\"expiration_date\":\"\",\"expiration_days\":0,\"id\":\"" + anaLower_ +
           "\",\"limit_connections\":5,\"username\":\"ana\"}\n"},
      // Format 1 from a POST body: counts as decimal texts.
      {{"-X", "POST", "-d", R"({"user":"Ana"})", URL("/")},
       200,
       "{\"count_connection\":\"2\",\"expiration_date\":\"" + date +
           "\",\"expiration_days\":\"10\",\"limiter_user\":\"3\",\"username\":\"Ana\"}\n"},
      // Format 2; a body that is not JSON does not change it.
      {{"-X", "POST", "-d", "garbage", URL("/checkuser/Ana")},
       200,
       "{\"count_connection\":2,\"expiration_date\":\"" + date +
           "\",\"expiration_days\":10,\"limit_connection\":3,\"time_online\":null,\"username\":\"Ana\"}\n"},
      // No client row, no subscription.
      {{URL("/checkuser/semcliente")},
       200,
       "{\"count_connection\":0,\"expiration_date\":\"\",\"expiration_days\":0,\"limit_connection\":1,"
       "\"time_online\":null,\"username\":\"semcliente\"}\n"},
      // Ended yesterday: the date, 0 days.
      {{URL("/check/vencido")},
       200,
       "{\"count_connections\":0,\"expiration_date\":\"" + Date(std::time(nullptr) - 86400) +
           "\",\"expiration_days\":0,\"id\":\"" + vencido_ + "\",\"limit_connections\":2,\"username\":\"vencido\"}\n"},
      // Missing, deleted and inactive accounts.
      {{URL("/check/ninguem")}, 404, "{\"erro\":\"usuario nao encontrado\"}\n"},
      {{URL("/checkuser/deletado")}, 404, "{\"erro\":\"usuario nao encontrado\"}\n"},
      {{URL("/check/inativo")}, 403, "{\"erro\":\"usuario inativo\"}\n"},
      {{"-X", "POST", "-d", R"({"user":"deletado"})", URL("/")},
       200,
       "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
       "\"limiter_user\":\"Null\",\"username\":\"deletado\"}\n"},
      {{"-X", "POST", "-d", R"({"user":"inativo"})", URL("/x")},
       200,
       "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
       "\"limiter_user\":\"Null\",\"username\":\"inativo\"}\n"},
      // Names are percent-decoded and escaped in the answer.
      {{URL("/check/%3Cb%3E%26")}, 404, "{\"erro\":\"usuario nao encontrado\"}\n"},
      {{"-X", "POST", "-d", R"({"user":"<b>&"})", URL("/")},
       200,
       "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
       "\"limiter_user\":\"Null\",\"username\":\"\\u003cb\\u003e\\u0026\"}\n"},
      // A name that would be a LIKE pattern is only a name.
      {{URL("/check/An%25")}, 404, "{\"erro\":\"usuario nao encontrado\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.args);
    // The URL is the last argument in each case, which makes it a usable label for failures.
    EXPECT_EQ(a.status, c.status) << c.args.back();
    EXPECT_EQ(a.contentType, "application/json") << c.args.back();
    EXPECT_EQ(a.body, c.body) << c.args.back();
  }
}

TEST_F(CheckUserTest, RotationAndForwardedFor) {
  // Tells the formats apart by a key that only one of them has. An error object has none of the
  // three and gives -1, so it can't pass for a format.
  auto fmt = [](const std::string& body) {
    if (body.find("\"id\"") != std::string::npos) return 0;
    if (body.find("\"limiter_user\"") != std::string::npos) return 1;
    if (body.find("\"time_online\"") != std::string::npos) return 2;
    return -1;
  };
  // Same IP, same name in either case: 0, 1, 2, 0.
  EXPECT_EQ(fmt(Curl({URL("/Ana")}).body), 0);
  // Extra slashes around the name are dropped and case is ignored, so these requests share one
  // cycle, even though /ana finds a different account than /Ana.
  EXPECT_EQ(fmt(Curl({URL("/ANA/")}).body), 1);
  EXPECT_EQ(fmt(Curl({URL("//ana")}).body), 2);
  EXPECT_EQ(fmt(Curl({URL("/Ana")}).body), 0);
  // The first address of X-Forwarded-For keys its own cycle.
  std::vector<std::string> xff = {"-H", "X-Forwarded-For: 203.0.113.5, 10.0.0.1"};
  auto with = [&](std::vector<std::string> extra, const std::string& path) {
    extra.push_back(URL(path));
    return Curl(extra);
  };
  EXPECT_EQ(fmt(with(xff, "/Ana").body), 0);
  EXPECT_EQ(fmt(with({"-H", "X-Forwarded-For: 203.0.113.5"}, "/Ana").body), 1);
  // The cycle continues although the address now comes in another header: the key is the address,
  // not where it was read.
  EXPECT_EQ(fmt(with({"-H", "X-Real-IP: 203.0.113.5"}, "/Ana").body), 2);
  EXPECT_EQ(fmt(with({"-H", "X-Real-IP: 198.51.100.1"}, "/Ana").body), 0);
}

TEST_F(CheckUserTest, BadRequests) {
  // With user 5 in the body there is no usable name, so the path's account is looked up and its
  // 403 comes back. An empty name on both sides is a 400.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
  } cases[] = {
      {{"-X", "PUT", URL("/check/Ana")}, 405, "{\"erro\":\"metodo nao permitido\"}\n"},
      {{"-X", "DELETE", URL("/check/Ana")}, 405, "{\"erro\":\"metodo nao permitido\"}\n"},
      {{"-I", URL("/check/Ana")}, 405, ""},  // HEAD: no body on the wire
      {{URL("/")}, 400, "{\"erro\":\"username obrigatorio\"}\n"},
      {{URL("/check/")}, 400, "{\"erro\":\"username obrigatorio\"}\n"},
      {{"-X", "POST", "-d", R"({"user":""})", URL("/checkuser/")}, 400, "{\"erro\":\"username obrigatorio\"}\n"},
      {{"-X", "POST", "-d", R"({"user":5})", URL("/check/inativo")}, 403, "{\"erro\":\"usuario inativo\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.args.front();
    // With -I curl writes the response headers to the output file, so there is no body to compare.
    if (c.args.front() != "-I") EXPECT_EQ(a.body, c.body) << c.args.front();
  }
  // A body over the limit names no user: the path decides.
  std::string big = tmp_ + "/big.json";
  {
    std::ofstream f(big);
    // The padding alone is 204800 bytes. The user comes first in the text, so reading only the
    // beginning would be enough to find Ana.
    f << "{\"user\":\"Ana\",\"pad\":\"" << std::string(200 * 1024, 'x') << "\"}";
  }
  auto a = Curl({"-X", "POST", "--data-binary", "@" + big, URL("/check/ninguem")});
  // Had Ana been taken from the body, the status would be 200. A 0 is accepted too, for a
  // connection that ends without a response during the upload.
  EXPECT_TRUE(a.status == 404 || a.status == 0) << a.status;
  // The service still answers afterwards.
  EXPECT_EQ(Curl({URL("/check/inativo")}).status, 403);
}

TEST_F(CheckUserTest, StartStopAndBusyPort) {
  EXPECT_TRUE(server_.IsActive());
  EXPECT_EQ(server_.Port(), port_);
  // Same port: no change; another port: refused, keeps its port.
  EXPECT_TRUE(server_.Start(db_->Pool(), port_).ok());
  // The request is refused because the service is already running, whether or not that port is
  // free; it has to be stopped first.
  auto other = server_.Start(db_->Pool(), port_ + 1);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message,
            "checkuser já ativo na porta " + std::to_string(port_) + "; pare antes de alterar");
  EXPECT_EQ(server_.Port(), port_);

  // A second service on the busy port fails at once and stays off.
  Server second;
  // A separate Server object has no state of its own yet, so here the failure comes from the
  // operating system and not from the check for a running service.
  auto busy = second.Start(db_->Pool(), port_);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message.find("address already in use"), std::string::npos) << busy.error().message;
  EXPECT_FALSE(second.IsActive());

  EXPECT_TRUE(server_.Stop().ok());
  EXPECT_FALSE(server_.IsActive());
  // Stopping keeps the last port readable, so Port alone does not tell whether the service runs.
  EXPECT_EQ(server_.Port(), port_);
  EXPECT_TRUE(server_.Stop().ok());  // nothing to do
  EXPECT_EQ(Curl({URL("/check/Ana")}).status, 0);  // refused

  // It can start again on another port.
  int again = testsupport::FreePort();
  ASSERT_TRUE(server_.Start(db_->Pool(), again).ok());
  EXPECT_EQ(server_.Port(), again);
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(again) + "/check/inativo"}).status, 403);
}

TEST_F(CheckUserTest, InitFromDBTable) {
  (void)server_.Stop();
  // InitFromDB drives the shared server from GetServer and not the fixture's, hence the separate
  // port.
  int free_port = testsupport::FreePort();
  // Only the exact text "true" starts the service; "TRUE" does not. The port may have leading
  // spaces and trailing letters, but "abc", 0 and 70000 leave the service off.
  struct Case {
    const char* ativo;  // nullptr: no row
    std::string porta;
    bool starts;
  } cases[] = {
      {nullptr, "", false},
      {"false", std::to_string(free_port), false},
      {"TRUE", std::to_string(free_port), false},
      {"true", "abc", false},
      {"true", "0", false},
      {"true", "70000", false},
      {"true", "  " + std::to_string(free_port) + "xyz", true},
  };
  for (const auto& c : cases) {
    // Clears both settings so that each case sees only its own, and the first one sees none.
    db_->Exec("DELETE FROM configuracoes WHERE chave IN ('checkuser_ativo','checkuser_porta')");
    if (c.ativo != nullptr) {
      db_->Exec(std::string("INSERT INTO configuracoes (chave, valor, tipo) VALUES ('checkuser_ativo', '") +
                c.ativo + "', 'bool'), ('checkuser_porta', '" + c.porta + "', 'int')");
    }
    InitFromDB(db_->Pool());
    EXPECT_EQ(GetServer().IsActive(), c.starts) << (c.ativo ? c.ativo : "none") << " " << c.porta;
    if (c.starts) {
      EXPECT_EQ(GetServer().Port(), free_port);
      EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(free_port) + "/check/inativo"}).status, 403);
    }
    (void)GetServer().Stop();
  }
  // Stopping leaves the stored choice alone.
  EXPECT_EQ(Scalar("SELECT valor FROM configuracoes WHERE chave = 'checkuser_ativo'"), "true");
}

// A database error reads as "no such account".
TEST_F(CheckUserTest, DatabaseErrorAnswers) {
  // Closing the pool makes the lookups fail while the server itself keeps answering.
  db_->Pool()->Close();
  EXPECT_EQ(Curl({URL("/check/Ana")}).body, "{\"erro\":\"usuario nao encontrado\"}\n");
  EXPECT_EQ(Curl({URL("/checkuser/Ana")}).status, 404);
  // The POST form turns the same failure into a 200 with "Null" fields, so clients of that format
  // see no error status.
  auto a = Curl({"-X", "POST", "-d", R"({"user":"Ana"})", URL("/")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\"count_connection\":\"Null\",\"expiration_date\":\"Null\",\"expiration_days\":\"Null\","
            "\"limiter_user\":\"Null\",\"username\":\"Ana\"}\n");
}

// Reads an optional sign and the leading digits after spaces, stops at the first other character,
// and gives 0 when there are no digits. Results such as -5 are returned as they are, so checking
// the port range is up to the caller.
TEST(ParsePortText, Table) {
  struct Case {
    const char* text;
    long long want;
  } cases[] = {{"8080", 8080}, {"  8080", 8080}, {"8080abc", 8080}, {"abc", 0},     {"", 0},
               {"-5", -5},     {"+7", 7},        {"99999999999999999999999", 922337203685477580}};
  for (const auto& c : cases) {
    // For the overlong number any result above 65535 will do, since that is already outside the
    // port range; its exact value is not compared.
    if (std::string(c.text).size() > 15) {
      EXPECT_GT(ParsePortText(c.text), 65535) << c.text;
    } else {
      EXPECT_EQ(ParsePortText(c.text), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace checkuser

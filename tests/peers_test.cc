// SPDX-License-Identifier: Apache-2.0
// The file's real readers and writers: Debian's Apache HTTP Server,
// lighttpd and Node's http-auth checking HTTP Digest logins against it, and
// htdigest, the administrators' tool for the same file. The library is used
// as programs use it, through libauthfile.so.1 and its public header.
#include "process.h"
#include "sandbox.h"

#include <authfile.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using sandbox::entry_line;
using sandbox::read_file;
using sandbox::USER_FILE;

const std::string R = sandbox::PLAIN_REALM;
const std::string W = sandbox::WS_REALM;

std::string plain(const std::string &user, const std::string &password) {
    return entry_line(user, user, R, password);
}

std::string ws(const std::string &user, const std::string &password) {
    return entry_line(sandbox::base64(user), user, W, password);
}

std::string realm() {
    char buf[256];
    EXPECT_EQ(digest_realm_get(buf, sizeof buf, 0), 0);
    return buf;
}

// ---- Apache ---------------------------------------------------------------------

// The worker account Debian's apache2 package runs its children as.
const char *const WORKER = "www-data";
const char *const MODULES = "/usr/lib/apache2/modules/";
const char *const ROOT = "/tmp/httpd";

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    close(s);
    return ntohs(a.sin_port);
}

bool answers(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A page behind HTTP Digest authentication in the plain realm, checked
// against the user file, served by prefork children running as the worker
// account, which reads the root:shadow 0640 file through the group shadow.
std::string apache_conf(int port) {
    std::string root = ROOT, mods = MODULES;
    std::string conf = "ServerRoot " + root + "\nServerName 127.0.0.1\n" +
                       "Listen 127.0.0.1:" + std::to_string(port) + "\n" +
                       "PidFile " + root + "/run/httpd.pid\nDefaultRuntimeDir " + root + "/run\n" +
                       "ErrorLog " + root + "/error.log\nLogLevel info\n";
    for (const char *m : {"mpm_prefork", "authn_core", "authn_file", "authz_core", "authz_user",
                          "auth_digest"})
        conf += std::string("LoadModule ") + m + "_module " + mods + "mod_" + m + ".so\n";
    conf += std::string("User ") + WORKER + "\nGroup " + WORKER + "\n" +
            "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n" +
            "DocumentRoot " + root + "/htdocs\n" +
            "<Location /private/>\n"
            "  AuthType Digest\n"
            "  AuthName \"" + realm() + "\"\n"
            "  AuthDigestProvider file\n"
            "  AuthUserFile " + USER_FILE + "\n"
            "  Require valid-user\n"
            "</Location>\n";
    return conf;
}

// The first process of a group of its own, in which it runs the server
// (argv, its output in root/stdout.log) and which it takes down should the
// case die before it stops the server.
[[noreturn]] void guard(const std::vector<std::string> &argv, const std::string &root) {
    setpgid(0, 0);
    // Apache stops on SIGTERM and then sends it to its whole group.
    signal(SIGTERM, SIG_IGN);
    signal(SIGUSR2, [](int) { kill(0, SIGKILL); });
    prctl(PR_SET_PDEATHSIG, SIGUSR2);
    pid_t server = fork();
    if (server == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGUSR2, SIG_DFL);
        // Nothing of the server may hold the test's output open.
        int out = open((root + "/stdout.log").c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(server, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// How to run one kind of server: its directory (htdocs/, error.log,
// stdout.log and the configuration file), its configuration for a port, and
// its command line for that file.
struct ServerKind {
    const char *root;
    const char *conf_name;
    std::string (*conf)(int port);
    std::vector<std::string> (*argv)(const std::string &conf_path);
};

// A web server serving /private/index.html behind HTTP Digest
// authentication on a free port of 127.0.0.1.
class WebServer {
  public:
    // Starts the server in the foreground of a child process; false, with
    // the reason in *why, when it does not answer within a few seconds.
    bool start(const ServerKind &kind, std::string *why) {
        port_ = free_port();
        const std::string root = kind.root;
        for (const std::string &d : {root, root + "/run", root + "/htdocs", root + "/htdocs/private"})
            mkdir(d.c_str(), 0755);
        sandbox::write_file(root + "/htdocs/private/index.html", "the protected page\n");
        // lighttpd opens its error log only once it has become the worker.
        const passwd *worker = getpwnam(WORKER);
        if (worker != nullptr)
            sandbox::write_file(root + "/error.log", "", 0644, worker->pw_uid, worker->pw_gid);
        const std::string conf = root + "/" + kind.conf_name;
        sandbox::write_file(conf, kind.conf(port_));
        const std::vector<std::string> argv = kind.argv(conf);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0)
            guard(argv, root);
        for (int i = 0; i < 200; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *why = argv[0] + " exited: " + read_file(root + "/stdout.log").value_or("") +
                       read_file(root + "/error.log").value_or("");
                return false;
            }
            if (answers(port_))
                return true;
            usleep(50000);
        }
        *why = argv[0] + " did not answer: " + read_file(root + "/error.log").value_or("");
        return false;
    }

    // Asks for the protected page with curl's Digest authentication; the
    // HTTP status, or 0 when there was no answer.
    int status(const std::string &user, const std::string &password) const {
        process::Result r = process::run(
            {"curl", "-q", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
             "--max-time", "10", "--digest", "-u", user + ":" + password,
             "http://127.0.0.1:" + std::to_string(port_) + "/private/index.html"});
        return std::atoi(r.out.c_str());
    }

    // A graceful stop, bounded in time; then nothing of the group may be left.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        int status;
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone)
                usleep(50000);
        }
        kill(-pid_, SIGKILL);
        if (!gone)
            waitpid(pid_, &status, 0);
        EXPECT_TRUE(gone) << "the server did not stop within 10 s of SIGTERM";
        pid_ = -1;
    }

    ~WebServer() { stop(); }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

const ServerKind APACHE = {ROOT, "httpd.conf", apache_conf, [](const std::string &conf) {
                               return std::vector<std::string>{"/usr/sbin/apache2", "-f", conf,
                                                               "-D", "FOREGROUND"};
                           }};

class Apache : public WebServer {
  public:
    bool start(std::string *why) { return WebServer::start(APACHE, why); }
};

// Runs body with a started server in a sandbox built from options.
template <typename Server>
void with_server(const sandbox::Options &options, const std::function<void(Server &)> &body) {
    sandbox::run(options, [&] {
        Server server;
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        body(server);
    });
}

sandbox::Options with_worker(std::optional<std::string> user_file) {
    sandbox::Options o;
    o.shadow_members = WORKER;
    o.user_file = std::move(user_file);
    return o;
}

void with_apache(const sandbox::Options &options, const std::function<void(Apache &)> &body) {
    with_server<Apache>(options, body);
}

void expect_rights() {
    std::optional<sandbox::FileState> st = sandbox::user_file_state();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->uid, 0u);
    EXPECT_EQ(st->gid, sandbox::Options{}.shadow_gid);
    EXPECT_EQ(st->mode, 0640u);
}

TEST(Apache, SetChangeAndDeleteAsTheServerSeesThem) {
    with_apache(with_worker(plain("root", "x")), [](Apache &apache) {
        ASSERT_EQ(digest_user_set("alice", "first pass", 0), 0);
        expect_rights();
        EXPECT_EQ(apache.status("alice", "first pass"), 200);
        EXPECT_EQ(apache.status("alice", "wrong"), 401);
        EXPECT_EQ(apache.status("nobody", "first pass"), 401);

        ASSERT_EQ(digest_user_set("alice", "second", 0), 0);
        EXPECT_EQ(apache.status("alice", "second"), 200);
        EXPECT_EQ(apache.status("alice", "first pass"), 401);

        ASSERT_EQ(digest_user_delete("alice", 0), 0);
        EXPECT_EQ(apache.status("alice", "second"), 401);
    });
}

// Names and passwords beyond plain ASCII letters reach the server as the
// library hashed them.
TEST(Apache, UnusualNamesAndPasswordsLogIn) {
    struct Login {
        std::string user, password;
    };
    const std::vector<Login> logins = {
        {"bob smith", "with space"}, {"j\xc3\xbcrgen", "p\xc3\xa4ss:w\xc3\xb6rd"},
        {"x", ""},                   {"quote\"d", "back\\slash\"quote"},
        {"long", std::string(200, 'p')},
    };
    with_apache(with_worker(""), [&](Apache &apache) {
        for (const Login &l : logins) {
            SCOPED_TRACE(l.user);
            ASSERT_EQ(digest_user_set(l.user.c_str(), l.password.c_str(), 0), 0);
            EXPECT_EQ(apache.status(l.user, l.password), 200);
            EXPECT_EQ(apache.status(l.user, l.password + "x"), 401);
        }
    });
}

TEST(Apache, InitGivesRootTheConfiguredPassword) {
    with_apache(with_worker(plain("alice", "pw")), [](Apache &apache) {
        EXPECT_EQ(apache.status("alice", "pw"), 200);
        ASSERT_EQ(digest_user_init(), 0);
        expect_rights();
        EXPECT_EQ(apache.status("root", "first"), 200);  // the sandbox's initial_root_password
        EXPECT_EQ(apache.status("root", "x"), 401);
        EXPECT_EQ(apache.status("alice", "pw"), 401);
    });
}

TEST(Apache, UsersOfAListLogIn) {
    with_apache(with_worker(plain("root", "x")), [](Apache &apache) {
        ASSERT_EQ(digest_user_set_list(sandbox::base64("bob:b-pw carol:c-pw").c_str(), 0), 0);
        EXPECT_EQ(apache.status("bob", "b-pw"), 200);
        EXPECT_EQ(apache.status("carol", "c-pw"), 200);
        EXPECT_EQ(apache.status("bob", "c-pw"), 401);

        ASSERT_EQ(digest_user_delete_list(sandbox::base64("bob carol").c_str(), 0), 0);
        EXPECT_EQ(apache.status("bob", "b-pw"), 401);
        EXPECT_EQ(apache.status("carol", "c-pw"), 401);
    });
}

#ifdef AUTHFILE_CLI
// What the tool's set takes its lists take too (a passphrase, a password
// with colons, a name with a space, each beside the items the library's
// list format carries), and the server lets each of them in.
TEST(Apache, UsersOfTheToolsListsLogIn) {
    struct Login {
        std::string user, password;
    };
    const std::vector<Login> logins = {
        {"bob", "b-pw"}, {"carol", "correct horse battery staple"}, {"dave", "pa:ss:word"},
        {"john smith", "j-pw"}, {"erin", "e-pw"}};
    std::string lines, names;
    for (const Login &l : logins) {
        lines += l.user + ":" + l.password + "\n";
        names += l.user + std::string(1, '\0');
    }
    with_apache(with_worker(plain("root", "x")), [&](Apache &apache) {
        process::Result r = process::run({AUTHFILE_CLI, "set-list"}, lines);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const Login &l : logins) {
            SCOPED_TRACE(l.user);
            EXPECT_EQ(apache.status(l.user, l.password), 200);
            EXPECT_EQ(apache.status(l.user, l.password + "x"), 401);
        }
        r = process::run({AUTHFILE_CLI, "-z", "delete-list"}, names);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const Login &l : logins)
            EXPECT_EQ(apache.status(l.user, l.password), 401) << l.user;
        EXPECT_EQ(read_file(USER_FILE), plain("root", "x"));
    });
}
#endif

// Comments, blank lines, an entry ending in CRLF (written by some other
// tool) and the WS realm's entries share the file with the plain realm's.
TEST(Apache, AFileWithForeignLinesStillWorks) {
    std::string crlf = plain("carol", "c-pw");
    crlf.insert(crlf.size() - 1, "\r");
    const std::string before =
        "# provisioned at the factory\n\n" + crlf + ws("dave", "d-ws") + "#\n" + ws("alice", "a-ws");
    with_apache(with_worker(before), [&](Apache &apache) {
        ASSERT_EQ(digest_user_set("alice", "a-pw", 0), 0);
        ASSERT_EQ(digest_user_set("dave", "d-pw", 0), 0);
        EXPECT_EQ(read_file(USER_FILE), before + plain("alice", "a-pw") + plain("dave", "d-pw"));
        EXPECT_EQ(apache.status("alice", "a-pw"), 200);
        EXPECT_EQ(apache.status("dave", "d-pw"), 200);
        EXPECT_EQ(apache.status("carol", "c-pw"), 200);
        // The WS realm's passwords open nothing in the plain realm.
        EXPECT_EQ(apache.status("alice", "a-ws"), 401);
        EXPECT_EQ(apache.status("dave", "d-ws"), 401);

        ASSERT_EQ(digest_user_delete("carol", 0), 0);
        EXPECT_EQ(apache.status("carol", "c-pw"), 401);
        EXPECT_EQ(apache.status("alice", "a-pw"), 200);
    });
}

// Entries as hand edits leave them: indented, with blanks after them, the
// same user on two lines. The server trims every line and uses the first
// that names the user, so that is the one a change must reach; after a
// set only the new password opens, after a delete none.
std::string padded(const std::string &lead, std::string line, const std::string &trail) {
    line.pop_back();
    return lead + line + trail + "\n";
}

// The entry with its fields apart by runs of colons, as many after the
// key and after the realm as given.
std::string colons(std::string line, std::size_t after_key, std::size_t after_realm) {
    const std::size_t key_end = line.find(':');
    line.insert(line.find(':', key_end + 1), after_realm - 1, ':');
    line.insert(key_end, after_key - 1, ':');
    return line;
}

struct HandEdited {
    std::string user;
    std::string lines;                // as they stand in the file
    std::vector<std::string> old;     // passwords of those lines; the first is the live one
};

std::vector<HandEdited> hand_edited() {
    return {
        {"ind1", padded("  ", plain("ind1", "o1"), ""), {"o1"}},
        {"ind2", padded("\t", plain("ind2", "o1"), " \t"), {"o1"}},
        {"ind3", padded(" \t ", plain("ind3", "o1"), "\r"), {"o1"}},
        {"dup1", plain("dup1", "o1") + plain("x", "x") + plain("dup1", "o2"), {"o1", "o2"}},
        {"dup2", padded("  ", plain("dup2", "o1"), "") + plain("dup2", "o2"), {"o1", "o2"}},
        {"dup3", plain("dup3", "o1") + padded("\t", plain("dup3", "o2"), "") + plain("dup3", "o3"),
         {"o1", "o2", "o3"}},
        {"col1", colons(plain("col1", "o1"), 2, 1), {"o1"}},
        {"col2", colons(plain("col2", "o1"), 1, 2), {"o1"}},
        {"col3", padded(" ", colons(plain("col3", "o1"), 3, 4), "\t") + plain("col3", "o2"),
         {"o1", "o2"}},
    };
}

// Runs change on a file of every hand-edited case with the server up, then
// checks each case's logins with check.
void on_hand_edited(const std::function<void(const std::vector<HandEdited> &)> &change,
                    const std::function<void(Apache &, const HandEdited &)> &check) {
    const std::vector<HandEdited> cases = hand_edited();
    std::string before = "# edited by hand\n";
    for (const HandEdited &c : cases)
        before += c.lines;
    with_apache(with_worker(before), [&](Apache &apache) {
        for (const HandEdited &c : cases) {
            SCOPED_TRACE(c.user);
            // The control: the server reads these lines as the first one.
            ASSERT_EQ(apache.status(c.user, c.old[0]), 200);
            for (std::size_t i = 1; i < c.old.size(); ++i)
                EXPECT_EQ(apache.status(c.user, c.old[i]), 401);
        }
        change(cases);
        for (const HandEdited &c : cases) {
            SCOPED_TRACE(c.user);
            check(apache, c);
        }
    });
}

void expect_only_new(Apache &apache, const HandEdited &c) {
    EXPECT_EQ(apache.status(c.user, "new-" + c.user), 200);
    for (const std::string &old : c.old)
        EXPECT_EQ(apache.status(c.user, old), 401) << "old password " << old;
}

void expect_none(Apache &apache, const HandEdited &c) {
    for (const std::string &old : c.old)
        EXPECT_EQ(apache.status(c.user, old), 401) << "old password " << old;
    EXPECT_EQ(apache.status(c.user, "new-" + c.user), 401);
}

TEST(Apache, SetReachesIndentedAndRepeatedEntries) {
    on_hand_edited(
        [](const std::vector<HandEdited> &cases) {
            for (const HandEdited &c : cases)
                ASSERT_EQ(digest_user_set(c.user.c_str(), ("new-" + c.user).c_str(), 0), 0);
        },
        expect_only_new);
}

TEST(Apache, DeleteRemovesIndentedAndRepeatedEntries) {
    on_hand_edited(
        [](const std::vector<HandEdited> &cases) {
            for (const HandEdited &c : cases)
                ASSERT_EQ(digest_user_delete(c.user.c_str(), 0), 0);
        },
        expect_none);
}

TEST(Apache, ListsReachIndentedAndRepeatedEntries) {
    on_hand_edited(
        [](const std::vector<HandEdited> &cases) {
            std::string items;
            for (const HandEdited &c : cases)
                items += c.user + ":new-" + c.user + " ";
            ASSERT_EQ(digest_user_set_list(sandbox::base64(items).c_str(), 0), 0);
        },
        expect_only_new);
    on_hand_edited(
        [](const std::vector<HandEdited> &cases) {
            std::string items;
            for (const HandEdited &c : cases)
                items += c.user + " ";
            ASSERT_EQ(digest_user_delete_list(sandbox::base64(items).c_str(), 0), 0);
        },
        expect_none);
}

// How the server splits a line into its fields (ap_getword, which passes
// over a whole run of colons after each) and compares them: the key and
// the realm as whole strings, the hash, its third field, as written. The
// first line whose key and realm match is the user's entry, even one no
// password opens. Each file is probed with
// alice's password; whatever it held, a set then gives her the new one
// only, and a delete leaves her none.
TEST(Apache, ReadsTheFieldsAsTheLibraryDoes) {
    const std::string line = plain("alice", "pw");
    const std::string hash = line.substr(line.size() - 33, 32);
    std::string upper = hash, lower = R;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string a = "alice:" + R;
    const struct {
        const char *name;
        std::string content;
        int status;
    } files[] = {
        {"the control", line, 200},
        {"a run of colons after the key", "alice::" + R + ":" + hash + "\n", 200},
        {"a run of colons after the realm", a + "::" + hash + "\n", 200},
        {"runs after every field", "alice:::" + R + ":::" + hash + "\n", 200},
        {"a colon first makes the key field empty", ":" + line, 401},
        {"the realm is compared whole", "alice:" + R + "x:" + hash + "\n", 401},
        {"case and all", "alice:" + lower + ":" + hash + "\n", 401},
        {"white space in its field counts", "alice: " + R + ":" + hash + "\n", 401},
        {"the hash ends at a colon", a + ":" + hash + "::more\n", 200},
        {"and is compared as written", a + ":" + upper + "\n", 401},
        {"white space before it counts", a + ": " + hash + "\n", 401},
        {"white space after it is trimmed", a + ":" + hash + " \t\n", 200},
        {"the first entry is the user's, though it opens nothing", a + ":" + upper + "\n" + line,
         401},
        {"so is one without a hash, after a run of colons", "alice::" + R + "\n" + line, 401},
    };
    with_apache(with_worker(""), [&](Apache &apache) {
        for (const auto &f : files) {
            SCOPED_TRACE(f.name);
            sandbox::write_file(USER_FILE, f.content, 0640, 0, sandbox::Options{}.shadow_gid);
            EXPECT_EQ(apache.status("alice", "pw"), f.status);
            ASSERT_EQ(digest_user_set("alice", "new", 0), 0);
            EXPECT_EQ(apache.status("alice", "new"), 200);
            EXPECT_EQ(apache.status("alice", "pw"), 401);
            ASSERT_EQ(digest_user_delete("alice", 0), 0);
            EXPECT_EQ(apache.status("alice", "new"), 401);
        }
    });
}

// The server joins a line ending in a backslash with the next one (its
// configuration reader's continuation lines): a comment so ending hides the
// entry after it, and an entry may be split over two lines.
TEST(Apache, LinesTheServerJoinsAreOneLine) {
    std::string split = plain("j2", "o1");
    split.insert(split.find(':', 3) + 1, "\\\n");
    const std::string before = "#hides the next line \\\n" + plain("j1", "o1") + plain("k1", "k") +
                               "  " + split;
    with_apache(with_worker(before), [&](Apache &apache) {
        ASSERT_EQ(apache.status("j1", "o1"), 401);  // the control: hidden by the comment
        ASSERT_EQ(apache.status("k1", "k"), 200);
        ASSERT_EQ(apache.status("j2", "o1"), 200);  // and read whole, though split

        // Deleting the hidden line's user must not bring k1's line into the comment.
        ASSERT_EQ(digest_user_delete("j1", 0), 0);
        EXPECT_EQ(apache.status("k1", "k"), 200);
        ASSERT_EQ(digest_user_set("j2", "new", 0), 0);
        EXPECT_EQ(apache.status("j2", "new"), 200);
        EXPECT_EQ(apache.status("j2", "o1"), 401);
        ASSERT_EQ(digest_user_set("j1", "new", 0), 0);
        EXPECT_EQ(apache.status("j1", "new"), 200);
    });
}

// A user appended after a last line the server would join must still log
// in, however many backslashes end that line: the server tests the text it
// has gathered, so after two it joins over an empty line once more.
TEST(Apache, AnEntryAppendedAfterAJoiningLineLogsIn) {
    for (const std::string last : {"#end \\", "#end \\\n", "#end \\\r\n", "#end \\\\\n", "#end \\\\\\\n"}) {
        SCOPED_TRACE(testing::PrintToString(last));
        with_apache(with_worker(plain("k1", "k") + last), [&](Apache &apache) {
            ASSERT_EQ(digest_user_set("newcomer", "pw", 0), 0);
            EXPECT_EQ(apache.status("newcomer", "pw"), 200);
            EXPECT_EQ(apache.status("k1", "k"), 200);
        });
    }
}

// ---- lines past the server's buffer ---------------------------------------------

// The server reads a line in pieces of at most 8,191 bytes. After a NUL
// early in a longer physical line it reads on from byte 8,191 as a new
// line, where an entry logs in; a piece without NUL that fills the buffer
// stops its reading of the whole file. Whatever the result says holds for
// the logins.
const std::string NUL(1, '\0');

std::string after_a_nul(const std::string &entry) {
    return "#" + NUL + std::string(8189, 'x') + entry;
}

const std::string LONG_COMMENT = "# " + std::string(9000, 'x') + "\n";

// A login and the HTTP status the server must answer it with.
struct Login {
    std::string user, password;
    int status;
};

void expect_logins(const WebServer &server, const std::vector<Login> &logins) {
    for (const Login &l : logins)
        EXPECT_EQ(server.status(l.user, l.password), l.status) << l.user << ":" << l.password;
}

// Where the server's pieces end, each file probed with bob's entry: the
// boundaries the library's reader follows.
TEST(ApacheLongLines, ThePiecesEndWhereTheReaderSaysTheyDo) {
    const std::string entry = plain("bob", "pw");
    auto xs = [](std::size_t n) { return std::string(n, 'x'); };
    auto joins = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += "\\\n";
        return out;
    };
    const struct {
        const char *name;
        std::string content;
        int status;
    } files[] = {
        {"a line of 8,190 bytes and its newline", xs(8190) + "\n" + entry, 200},
        {"a line of 8,191 stops the server", xs(8191) + "\n" + entry, 401},
        {"after a NUL, byte 8,191 starts a line", "#" + NUL + xs(8189) + entry, 200},
        {"a byte later it starts inside the entry", "#" + NUL + xs(8190) + entry, 401},
        {"a byte earlier, too", "#" + NUL + xs(8188) + entry, 401},
        {"a NUL past byte 8,191 comes too late", "#" + xs(8190) + NUL + "\n" + entry, 401},
        {"joined lines share the buffer", "a\\\n" + xs(8189) + "\n" + entry, 200},
        {"and fill it a byte later", "a\\\n" + xs(8190) + "\n" + entry, 401},
        {"a NUL in a joined piece ends the line there", "a\\\n" + NUL + xs(8189) + entry, 200},
        {"joins that add nothing fill nothing", joins(20000) + entry, 200},
    };
    with_apache(with_worker(""), [&](Apache &apache) {
        for (const auto &f : files) {
            SCOPED_TRACE(f.name);
            sandbox::write_file(USER_FILE, f.content, 0640, 0, sandbox::Options{}.shadow_gid);
            EXPECT_EQ(apache.status("bob", "pw"), f.status);
        }
    });
}

TEST(ApacheLongLines, AnEntryReadAfterANulIsTheOneChanged) {
    const std::string before = plain("root", "x") + after_a_nul(plain("bob", "old")) + plain("carol", "c");
    with_apache(with_worker(before), [&](Apache &apache) {
        ASSERT_EQ(apache.status("bob", "old"), 200);  // the control: the server reads it
        ASSERT_EQ(digest_user_set("bob", "new", 0), 0);
        expect_logins(apache, {{"bob", "new", 200}, {"bob", "old", 401}, {"carol", "c", 200}});
        ASSERT_EQ(digest_user_delete("bob", 0), 0);
        expect_logins(apache, {{"bob", "new", 401}, {"carol", "c", 200}});
    });
    with_apache(with_worker(before), [&](Apache &apache) {
        ASSERT_EQ(digest_user_delete("bob", 0), 0);
        expect_logins(apache, {{"bob", "old", 401}, {"carol", "c", 200}});
    });
}

TEST(ApacheLongLines, ANewEntryGoesBeforeALineTheServerCannotRead) {
    const std::string before = plain("alice", "a") + LONG_COMMENT + plain("bob", "old");
    with_apache(with_worker(before), [&](Apache &apache) {
        // The controls: read up to the long line, and not after it.
        expect_logins(apache, {{"alice", "a", 200}, {"bob", "old", 401}});
        ASSERT_EQ(digest_user_set("newcomer", "pw", 0), 0);
        expect_logins(apache, {{"newcomer", "pw", 200}, {"alice", "a", 200}});
        ASSERT_EQ(digest_user_set("bob", "new", 0), 0);
        expect_logins(apache, {{"bob", "new", 200}, {"bob", "old", 401}});
        ASSERT_EQ(digest_user_delete("bob", 0), 0);
        expect_logins(apache, {{"bob", "new", 401}, {"newcomer", "pw", 200}});
        // The long line itself is kept.
        EXPECT_NE(read_file(USER_FILE).value_or("").find(LONG_COMMENT), std::string::npos);
    });
}

// The control for every 200 above: without the group shadow the worker
// cannot read the 0640 file, and the server fails the request instead.
TEST(Apache, TheWorkerReadsTheFileThroughTheGroupShadowOnly) {
    sandbox::Options o = with_worker(plain("alice", "pw"));
    o.shadow_members = "";
    with_apache(o, [](Apache &apache) {
        ASSERT_EQ(digest_user_set("alice", "pw", 0), 0);
        expect_rights();
        EXPECT_EQ(apache.status("alice", "pw"), 500);
    });
}

// ---- htdigest ----------------------------------------------------------------------

// Runs htdigest, which reads the password twice from its terminal; whether
// it succeeded.
bool htdigest(const std::vector<std::string> &args, const std::string &password) {
    std::vector<std::string> argv = {"htdigest"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Result r = process::run_on_terminal(
        argv, {{"New password: ", password}, {"Re-type new password: ", password}});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
}

struct SameLine {
    std::string brand, serial, user, password;
};

TEST(Htdigest, WritesTheSameLineAsTheLibrary) {
    const std::vector<SameLine> cases = {
        {"Acme", "0042", "alice", "s3cret"},
        {"Acme", "0042", "root", ""},
        {"Big Co", "SN 7", "bob smith", "pass word with spaces"},
        {"Acme", "0042", "j\xc3\xbcrgen", "p\xc3\xa4ss:w\xc3\xb6rd"},
        {"acme", "", "x", std::string(200, 'p')},
    };
    for (const SameLine &c : cases) {
        SCOPED_TRACE(c.brand + "/" + c.user);
        sandbox::Options o;
        o.brand = c.brand;
        o.serial = c.serial;
        o.user_file = "";
        sandbox::run(o, [&] {
            ASSERT_EQ(digest_user_set(c.user.c_str(), c.password.c_str(), 0), 0);
            ASSERT_TRUE(htdigest({"-c", "/tmp/htdigest", realm(), c.user}, c.password));
            std::optional<std::string> theirs = read_file("/tmp/htdigest");
            EXPECT_EQ(read_file(USER_FILE), theirs);
            EXPECT_EQ(theirs->find(c.brand), c.user.size() + 1) << "the realm of the factory data";
        });
    }
}

// Lines of the file split into a list, each with its newline.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

TEST(Htdigest, TheLibraryUpdatesAFileHtdigestWrote) {
    sandbox::run([] {
        ASSERT_TRUE(htdigest({"-c", USER_FILE, R, "alice"}, "a1"));
        ASSERT_TRUE(htdigest({USER_FILE, R, "bob"}, "b1"));
        ASSERT_TRUE(htdigest({USER_FILE, "Other realm", "carol"}, "c-other"));
        ASSERT_TRUE(htdigest({USER_FILE, R, "carol"}, "c1"));
        ASSERT_TRUE(htdigest({USER_FILE, R, "bob"}, "b2"));  // changed in place
        const std::vector<std::string> theirs = lines_of(read_file(USER_FILE).value_or(""));
        ASSERT_EQ(theirs.size(), 4u);
        EXPECT_EQ(theirs[1], plain("bob", "b2"));

        ASSERT_EQ(digest_user_set("dave", "d1", 0), 0);
        ASSERT_EQ(digest_user_set("bob", "b3", 0), 0);
        ASSERT_EQ(digest_user_delete("carol", 0), 0);
        EXPECT_EQ(read_file(USER_FILE),
                  theirs[0] + plain("bob", "b3") + theirs[2] + plain("dave", "d1"));
        expect_rights();
    });
}

TEST(Htdigest, UpdatesAFileTheLibraryWrote) {
    sandbox::run([] {
        ASSERT_EQ(digest_user_init(), 0);
        ASSERT_EQ(digest_user_set("alice", "a1", 0), 0);
        ASSERT_EQ(digest_user_set("alice", "a-ws", 1), 0);
        ASSERT_EQ(digest_user_set("bob", "b1", 0), 0);
        const std::string ours = read_file(USER_FILE).value_or("");
        ASSERT_EQ(ours, plain("root", "first") + plain("alice", "a1") + ws("alice", "a-ws") +
                            plain("bob", "b1"));

        ASSERT_TRUE(htdigest({USER_FILE, R, "alice"}, "a2"));
        ASSERT_TRUE(htdigest({USER_FILE, R, "erin"}, "e1"));
        EXPECT_EQ(read_file(USER_FILE), plain("root", "first") + plain("alice", "a2") +
                                            ws("alice", "a-ws") + plain("bob", "b1") +
                                            plain("erin", "e1"));
        // And back: the library's next change keeps what htdigest wrote.
        ASSERT_EQ(digest_user_delete("root", 0), 0);
        EXPECT_EQ(read_file(USER_FILE), plain("alice", "a2") + ws("alice", "a-ws") +
                                            plain("bob", "b1") + plain("erin", "e1"));
        expect_rights();
    });
}

// htdigest takes no lock: it truncates the file and copies its new content
// in, a byte per write. Library sets beside it, on a file of thousands of
// users, may fail (the file kept changing) but never publish a copy of a
// file half written: no user that neither of them removes is ever lost.
// (htdigest itself drops a set that lands between its reading and its
// copy, and the library cannot prevent that; only users of the file are
// counted.)
TEST(Htdigest, SetsBesideItNeverLoseUsers) {
    constexpr int USERS = 10000, RUNS = 8;
    std::vector<std::string> lines;
    std::string file;
    for (int i = 0; i < USERS; ++i) {
        lines.push_back("user" + std::to_string(i) + ":" + R + ":0123456789abcdef0123456789abcdef\n");
        file += lines.back();
    }
    sandbox::Options o;
    o.user_file = file;
    sandbox::run(
        o,
        [&] {
            pid_t writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                for (int run = 0; run < RUNS; ++run) {
                    const std::string user = "hd" + std::to_string(run);
                    process::Result r = process::run_on_terminal(
                        {"htdigest", USER_FILE, R, user},
                        {{"New password: ", "pw"}, {"Re-type new password: ", "pw"}}, 120);
                    if (r.status != 0)
                        _exit(1);
                }
                _exit(0);
            }
            int sets = 0, failed = 0, status = 0;
            while (waitpid(writer, &status, WNOHANG) == 0) {
                if (digest_user_set(("lib" + std::to_string(sets++)).c_str(), "pw", 0) != 0)
                    ++failed;
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "htdigest failed";
            const std::string now = read_file(USER_FILE).value_or("");
            int lost = 0;
            for (const std::string &line : lines)
                lost += now.find(line) == std::string::npos ? 1 : 0;
            EXPECT_EQ(lost, 0) << "of " << USERS << " users, after " << sets << " sets";
            for (const std::string &line : lines_of(now))
                EXPECT_EQ(line.size() - line.find_last_of(':'), 34u) << "a line half copied: " << line;
            int met = 0;
            for (const sandbox::LogLine &l : sandbox::logs())
                met += l.priority == LOG_WARNING ? 1 : 0;
            std::printf("%d sets beside %d htdigest runs: %d failed, %d times read again\n", sets,
                        RUNS, failed, met);
            EXPECT_GT(met, 0) << "no set ever met htdigest's copy";
            expect_rights();
        },
        600);
}

// ---- lighttpd ---------------------------------------------------------------------

const char *const LIGHTTPD_ROOT = "/tmp/lighttpd";

// The same page behind mod_auth's Digest authentication with the htdigest
// backend, reading the user file as the worker account, which lighttpd
// switches to with its supplementary groups (initgroups), so through the
// group shadow.
std::string lighttpd_conf(int port) {
    const std::string root = LIGHTTPD_ROOT;
    return "server.modules = ( \"mod_auth\", \"mod_authn_file\" )\n"
           "server.document-root = \"" + root + "/htdocs\"\n"
           "server.bind = \"127.0.0.1\"\n"
           "server.port = " + std::to_string(port) + "\n"
           "server.errorlog = \"" + root + "/error.log\"\n"
           "server.username = \"" + WORKER + "\"\n"
           "server.groupname = \"" + WORKER + "\"\n"
           "auth.backend = \"htdigest\"\n"
           "auth.backend.htdigest.userfile = \"" + USER_FILE + "\"\n"
           "auth.require = ( \"/private/\" => ( \"method\" => \"digest\", \"realm\" => \"" +
           realm() + "\", \"require\" => \"valid-user\" ) )\n";
}

const ServerKind LIGHTTPD = {LIGHTTPD_ROOT, "lighttpd.conf", lighttpd_conf,
                             [](const std::string &conf) {
                                 return std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f",
                                                                 conf};
                             }};

class Lighttpd : public WebServer {
  public:
    bool start(std::string *why) { return WebServer::start(LIGHTTPD, why); }
};

void with_lighttpd(const sandbox::Options &options, const std::function<void(Lighttpd &)> &body) {
    with_server<Lighttpd>(options, body);
}

// One change through the library, then the logins the server must give.
struct Step {
    const char *what;
    std::function<int()> change;
    std::vector<Login> logins;
};

std::function<int()> set_list(const std::string &items) {
    return [items] { return digest_user_set_list(sandbox::base64(items).c_str(), 0); };
}

std::function<int()> delete_list(const std::string &items) {
    return [items] { return digest_user_delete_list(sandbox::base64(items).c_str(), 0); };
}

// Every operation in turn, with the file's rights after each. lighttpd
// pauses every refused login for a while, so the steps ask for few wrong
// passwords. The WS realm's entry, keyed by base64, stays and opens nothing
// in the plain realm.
TEST(Lighttpd, EveryOperationAsTheServerSeesIt) {
    const std::vector<Step> steps = {
        {"set", [] { return digest_user_set("alice", "first pass", 0); },
         {{"alice", "first pass", 200}, {"alice", "wrong", 401}, {"root", "x", 200}}},
        {"change", [] { return digest_user_set("alice", "second", 0); },
         {{"alice", "second", 200}, {"alice", "first pass", 401}, {"alice", "a-ws", 401}}},
        {"delete", [] { return digest_user_delete("alice", 0); }, {{"alice", "second", 401}}},
        {"set list", set_list("bob:b-pw carol:c-pw bob:b2"),
         {{"bob", "b2", 200}, {"carol", "c-pw", 200}, {"bob", "b-pw", 401}}},
        {"delete list", delete_list("bob carol"), {{"carol", "c-pw", 401}, {"root", "x", 200}}},
        {"init", [] { return digest_user_init(); },
         {{"root", "first", 200}, {"root", "x", 401}}},  // the sandbox's initial_root_password
    };
    with_lighttpd(with_worker(plain("root", "x") + ws("alice", "a-ws")), [&](Lighttpd &server) {
        for (const Step &step : steps) {
            SCOPED_TRACE(step.what);
            ASSERT_EQ(step.change(), 0);
            expect_rights();
            expect_logins(server, step.logins);
        }
    });
}

// Every login with the right password succeeds while another process
// rewrites the file over and over: the server never meets a torn or
// missing file.
TEST(Lighttpd, LoginsDuringRewritesAllSucceed) {
    with_lighttpd(with_worker(plain("root", "x") + plain("alice", "pw")), [](Lighttpd &server) {
        pid_t writer = fork();
        if (writer == 0) {
            for (int i = 0; i < 1000; ++i) {
                const std::string password = "p" + std::to_string(i);
                if (digest_user_set("churn", password.c_str(), 0) != 0 ||
                    digest_user_delete("churn", 0) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        int logins = 0, status = 0;
        while (waitpid(writer, &status, WNOHANG) == 0) {
            ASSERT_EQ(server.status("alice", "pw"), 200) << "after " << logins << " logins";
            ++logins;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
        EXPECT_GT(logins, 0);
        EXPECT_EQ(read_file(USER_FILE), plain("root", "x") + plain("alice", "pw"));
    });
}

// Where lighttpd reads a hand-edited file otherwise than Apache, whose
// reading the library follows: lighttpd joins no line ending in "\" and
// trims no white space (a carriage return before the newline it takes
// off). So an entry after a comment ending in "\" logs in on lighttpd,
// though Apache takes it for part of the comment; an indented entry or one
// with blanks after it logs in on Apache only. A set replaces the latter
// where they stand, which lighttpd then reads; the former a delete or a
// set of its user blanks to a comment of its own for lighttpd, the joins
// kept, so that Apache reads the comment as before. These cases pin that
// down, as authfile(8) and the docs tell it.
TEST(Lighttpd, ReadsHandEditedLinesWithoutJoiningOrTrimming) {
    std::string blanks_after = plain("tr", "o1");
    blanks_after.insert(blanks_after.size() - 1, " \t");
    std::string crlf = plain("cr", "o1");
    crlf.insert(crlf.size() - 1, "\r");
    const std::string comment = "# hides the next line for Apache \\\n";
    const std::string hidden = comment + plain("j1", "o1");
    const std::string before = hidden + "  " + plain("ind", "o1") + blanks_after + crlf;
    with_lighttpd(with_worker(before), [&](Lighttpd &server) {
        EXPECT_EQ(server.status("j1", "o1"), 200) << "no line joined";
        EXPECT_EQ(server.status("ind", "o1"), 401) << "the indented key is not 'ind'";
        EXPECT_EQ(server.status("tr", "o1"), 401) << "the blanks are part of the hash";
        EXPECT_EQ(server.status("cr", "o1"), 200);

        // Apache's reading: the set replaces these lines where they stand.
        ASSERT_EQ(digest_user_set("ind", "new", 0), 0);
        ASSERT_EQ(digest_user_set("tr", "new", 0), 0);
        ASSERT_EQ(digest_user_set("cr", "new", 0), 0);
        const std::string changed = plain("ind", "new") + plain("tr", "new") + plain("cr", "new");
        EXPECT_EQ(read_file(USER_FILE), hidden + changed);
        EXPECT_EQ(server.status("ind", "new"), 200);
        EXPECT_EQ(server.status("tr", "new"), 200);
        EXPECT_EQ(server.status("cr", "new"), 200);
        EXPECT_EQ(server.status("cr", "o1"), 401);

        // The entry behind the comment, blanked by the delete.
        ASSERT_EQ(digest_user_delete("j1", 0), 0);
        const std::string blanked =
            comment + "#" + std::string(plain("j1", "o1").size() - 2, ' ') + "\n";
        EXPECT_EQ(read_file(USER_FILE), blanked + changed);
        EXPECT_EQ(server.status("j1", "o1"), 401) << "the hidden entry is blanked";
        ASSERT_EQ(digest_user_set("j1", "new", 0), 0);
        EXPECT_EQ(read_file(USER_FILE), blanked + changed + plain("j1", "new"));
        EXPECT_EQ(server.status("j1", "new"), 200);
    });
}

// What the library puts before an entry it appends after a last line
// ending in "\" (a newline, then an empty line for Apache to join) is
// harmless to lighttpd, which joins nothing.
TEST(Lighttpd, AnEntryAppendedAfterAJoiningLineLogsIn) {
    for (const std::string last : {"#end \\", "#end \\\n", "#end \\\\\n"}) {
        SCOPED_TRACE(testing::PrintToString(last));
        with_lighttpd(with_worker(plain("k1", "k") + last), [&](Lighttpd &server) {
            ASSERT_EQ(digest_user_set("newcomer", "pw", 0), 0);
            EXPECT_EQ(server.status("newcomer", "pw"), 200);
            EXPECT_EQ(server.status("k1", "k"), 200);
        });
    }
}

// ---- Node's http-auth, and the three servers together ------------------------------

const char *const HTTP_AUTH_ROOT = "/tmp/http-auth";

// The page behind http-auth's Digest authentication. http-auth reads the
// user file when it is set up; here it reads it again before every
// request, as a server restarted after each change would.
std::string http_auth_script(int port) {
    return std::string("const http = require('http');\n") + "const digest = require('" +
           AUTHFILE_HTTP_AUTH + "').digest({ realm: '" + realm() + "', file: '" + USER_FILE +
           "' });\n"
           "const page = digest.check((req, res) => res.end('the protected page\\n'));\n"
           "http.createServer((req, res) => {\n"
           "  digest.options.users = [];\n"
           "  digest.loadUsers();\n"
           "  page(req, res);\n"
           "}).listen(" + std::to_string(port) + ", '127.0.0.1');\n";
}

const ServerKind HTTP_AUTH = {HTTP_AUTH_ROOT, "server.js", http_auth_script,
                              [](const std::string &script) {
                                  return std::vector<std::string>{"/usr/bin/node", script};
                              }};

// Whether npm could not give http-auth (scripts/test says so when it ran):
// its cases are skipped then, as they cannot run.
bool http_auth_missing() {
    return access((std::string(AUTHFILE_HTTP_AUTH) + "/package.json").c_str(), R_OK) != 0;
}
const char *const HTTP_AUTH_MISSING =
    "Node's http-auth is not installed in build-npm/ (scripts/test installs it from npm)";

// Apache, lighttpd and http-auth reading one user file.
struct Servers {
    WebServer apache, lighttpd, http_auth;
};

void with_servers(const sandbox::Options &options, const std::function<void(Servers &)> &body) {
    sandbox::run(options, [&] {
        Servers s;
        std::string why;
        ASSERT_TRUE(s.apache.start(APACHE, &why)) << why;
        ASSERT_TRUE(s.lighttpd.start(LIGHTTPD, &why)) << why;
        ASSERT_TRUE(s.http_auth.start(HTTP_AUTH, &why)) << why;
        body(s);
    });
}

// A login and the HTTP status each server must answer it with.
struct Everywhere {
    std::string user, password;
    int apache, lighttpd, http_auth;
};

void expect_everywhere(const Servers &s, const std::vector<Everywhere> &logins) {
    for (const Everywhere &l : logins) {
        SCOPED_TRACE(l.user + ":" + l.password);
        EXPECT_EQ(s.apache.status(l.user, l.password), l.apache) << "Apache";
        EXPECT_EQ(s.lighttpd.status(l.user, l.password), l.lighttpd) << "lighttpd";
        EXPECT_EQ(s.http_auth.status(l.user, l.password), l.http_auth) << "http-auth";
    }
}

// lighttpd and http-auth read lines as they stand; Apache joins a line
// ending in "\" to the next and splits fields at runs of colons. So an
// entry behind a comment so ending logs in on the first two only, and one
// with a run of colons on Apache only. The users a call changes log in
// alike on all three after it: a run of colons is Apache's entry, replaced
// or dropped; an entry behind a comment is blanked for the others, its
// "\" kept, so that Apache reads the comment as before: k's entry, which
// the comment goes on to join through hid2's line, stays hidden there.
TEST(Peers, TheUsersACallChangesLogInAlikeOnAllThree) {
    if (http_auth_missing())
        GTEST_SKIP() << HTTP_AUTH_MISSING;
    std::string hid2 = plain("hid2", "o1");
    hid2.insert(hid2.size() - 1, "\\");
    const std::string before = plain("root", "x") + "# provisioned at the factory \\\n" +
                               plain("hid", "o1") + "# two lines joined \\\n" + hid2 +
                               plain("k", "k") + colons(plain("col", "o1"), 2, 1) +
                               colons(plain("col2", "o1"), 1, 2);
    const Everywhere k = {"k", "k", 401, 200, 200};
    with_servers(with_worker(before), [&](Servers &s) {
        // The controls: how each server reads the hand edits.
        expect_everywhere(s, {{"hid", "o1", 401, 200, 200}, k, {"col", "o1", 200, 401, 401},
                              {"col2", "o1", 200, 401, 401}});

        ASSERT_EQ(digest_user_delete("hid", 0), 0);
        expect_everywhere(s, {{"hid", "o1", 401, 401, 401}});
        ASSERT_EQ(digest_user_set_list(sandbox::base64("hid2:n2 col:n3 col2:n4").c_str(), 0), 0);
        expect_everywhere(s, {{"hid2", "n2", 200, 200, 200}, {"col", "n3", 200, 200, 200},
                              {"col2", "n4", 200, 200, 200}, {"col", "o1", 401, 401, 401},
                              {"col2", "o1", 401, 401, 401}, k});
        ASSERT_EQ(digest_user_set("hid", "n1", 0), 0);
        expect_everywhere(s, {{"hid", "n1", 200, 200, 200}, {"root", "x", 200, 200, 200}});
        ASSERT_EQ(digest_user_delete_list(sandbox::base64("hid hid2 col col2").c_str(), 0), 0);
        expect_everywhere(s, {{"hid", "n1", 401, 401, 401}, {"hid2", "n2", 401, 401, 401},
                              {"col", "n3", 401, 401, 401}, {"col2", "n4", 401, 401, 401}, k});
    });
}

// A line Apache cannot read (it fills the server's 8 KiB buffer) stops its
// reading of the file; lighttpd and http-auth read on. The physical lines
// of that line after its first are blanked like those of a comment: Apache
// still stops there, and the others no longer read tl's old entry in it.
TEST(Peers, AnEntryInsideALineApacheCannotReadIsBlankedToo) {
    if (http_auth_missing())
        GTEST_SKIP() << HTTP_AUTH_MISSING;
    const std::string before = plain("root", "x") + "# " + std::string(8180, 'x') + "\\\n" +
                               plain("tl", "o1") + plain("after", "a");
    with_servers(with_worker(before), [&](Servers &s) {
        expect_everywhere(s, {{"tl", "o1", 401, 200, 200}, {"after", "a", 401, 200, 200}});
        ASSERT_EQ(digest_user_delete("tl", 0), 0);
        expect_everywhere(s, {{"tl", "o1", 401, 401, 401}, {"root", "x", 200, 200, 200}});
        ASSERT_EQ(digest_user_set("tl", "new", 0), 0);
        expect_everywhere(s, {{"tl", "new", 200, 200, 200}, {"after", "a", 401, 200, 200}});
    });
}

// After a NUL early in a physical line longer than the server's buffer,
// Apache reads the rest of the line from byte 8,191 as a line of its own,
// where bob's entry logs in; http-auth reads the physical line, a comment,
// and lighttpd reads nothing after a NUL at all. A set writes bob's entry
// there on a physical line of its own, which to Apache is an empty line
// before it, so that http-auth reads it too; lighttpd still cannot.
TEST(Peers, AnEntryApacheReadsInsideAPhysicalLineGetsALineOfItsOwn) {
    if (http_auth_missing())
        GTEST_SKIP() << HTTP_AUTH_MISSING;
    const std::string nul_line = "#" + NUL + std::string(8189, 'x');
    with_servers(with_worker(plain("root", "x") + nul_line + plain("bob", "old")), [&](Servers &s) {
        expect_everywhere(s, {{"bob", "old", 200, 401, 401}, {"root", "x", 200, 200, 200}});
        ASSERT_EQ(digest_user_set("bob", "new", 0), 0);
        EXPECT_EQ(read_file(USER_FILE), plain("root", "x") + nul_line + "\n" + plain("bob", "new"));
        expect_everywhere(s, {{"bob", "new", 200, 401, 200}, {"bob", "old", 401, 401, 401}});
    });
}

// Where they still disagree after a call: a line joined to one that is no
// comment, such as another user's entry, is part of that line to Apache,
// and blanking it would change what Apache reads there. The library leaves
// it, so the other two still read nc's old entry after a delete, and
// lighttpd, which takes the first line of a user, after a set.
TEST(Peers, ALineJoinedToAnEntryIsLeftAsApacheReadsIt) {
    if (http_auth_missing())
        GTEST_SKIP() << HTTP_AUTH_MISSING;
    std::string a = plain("a", "a");
    a.insert(a.size() - 1, "\\");
    const std::string before = a + plain("nc", "o1");
    with_servers(with_worker(before), [&](Servers &s) {
        expect_everywhere(s, {{"nc", "o1", 401, 200, 200}});
        ASSERT_EQ(digest_user_delete("nc", 0), 0);
        EXPECT_EQ(read_file(USER_FILE), before);
        expect_everywhere(s, {{"nc", "o1", 401, 200, 200}});
        ASSERT_EQ(digest_user_set("nc", "new", 0), 0);
        expect_everywhere(s, {{"nc", "new", 200, 401, 200}, {"nc", "o1", 401, 200, 200}});
    });
}

}  // namespace

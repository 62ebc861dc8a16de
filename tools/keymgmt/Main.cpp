// keymgmt: the command-line host of libVTKeyMgmt. It reaches the library
// only through its exported interface (see tools/CMakeLists.txt).

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "services/VRegistry.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/HelpText.h"
#include "tools/keymgmt/Text.h"

namespace {

using keymgmt::Exit;

// Always prints one line to stderr in the form "keymgmt: message (0xXXXXXXXX)" and returns the
// exit status as the process status.
int Report(Exit exit, const std::string& message, HRESULT code) {
    std::fprintf(stderr, "keymgmt: %s (0x%08X)\n", message.c_str(), static_cast<unsigned>(code));
    return static_cast<int>(exit);
}

// --help prints our manual pages instead of CLI11's generated text.
class ManualFormatter : public CLI::FormatterBase {
public:
    // The top-level app has no parent and gets the general page through an empty name; a
    // subcommand gets the page named after it.
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return keymgmt::HelpPage(app->get_parent() ? app->get_name() : std::string());
    }
};

// Fields such as guid, key, in and text are shared by several commands; at most one subcommand is
// parsed, so no two commands compete for a field.
struct Arguments {
    keymgmt::Settings settings;
    bool version = false;
    bool newKeyFile = false;
    bool json = false;
    bool raw = false;
    bool force = false;
    bool verbose = false;
    std::string toKey;
    std::string guid;
    std::string key;
    std::string legacyPasswordFile;
    std::string text;
    std::string in;
    std::string out;
    std::string newKeyFilePath;
    std::string newStore;
};

// count() tells an option left out from one given with an empty value; only a given option becomes
// a value.
std::optional<std::string> IfGiven(const CLI::App* command, const char* name, const std::string& value) {
    return command->count(name) ? std::optional<std::string>(value) : std::nullopt;
}

// The parser, what it fills in, and each command's own parser (owned by
// `app`), by which the command given is told apart.
struct CommandLine {
    CLI::App app{"", "keymgmt"};
    Arguments a;
    // Each pointer is set when its subcommand is defined. After parsing, the subcommand is
    // identified by comparing addresses with these pointers.
    CLI::App* init = nullptr;
    CLI::App* createKey = nullptr;
    CLI::App* deleteKey = nullptr;
    CLI::App* hasKey = nullptr;
    CLI::App* list = nullptr;
    CLI::App* info = nullptr;
    CLI::App* changeMasterKey = nullptr;
    CLI::App* encryptString = nullptr;
    CLI::App* decryptString = nullptr;
    CLI::App* encryptFile = nullptr;
    CLI::App* encryptStream = nullptr;
    CLI::App* decryptFile = nullptr;
    CLI::App* rewrap = nullptr;
    CLI::App* verify = nullptr;
    CLI::App* rewrapString = nullptr;
    CLI::App* doctor = nullptr;
    CLI::App* isEncrypted = nullptr;
};

void DefineGlobalOptions(CommandLine& c) {
    Arguments& a = c.a;
    c.app.formatter(std::make_shared<ManualFormatter>());
    // fallthrough lets global options such as --store appear after the command name.
    // require_subcommand(0, 1) allows no command, so --version works alone, but never more than
    // one.
    c.app.fallthrough();
    c.app.require_subcommand(0, 1);
    c.app.add_option("--store", a.settings.store);
    c.app.add_option("--key-file", a.settings.keyFile);
    c.app.add_option("--registry", a.settings.registry);
    c.app.add_flag("--version", a.version);
    c.app.add_flag("--verbose", a.verbose);
    // Rejects a wait below zero or above 86400 seconds (one day) at parse time.
    c.app.add_option("--wait", a.settings.waitSeconds)->check(CLI::Range(0.0, 86400.0));
    c.app.add_flag("--sync", a.settings.sync);
}

// The commands on the store and its keys.
void DefineKeyCommands(CommandLine& c) {
    Arguments& a = c.a;
    c.init = c.app.add_subcommand("init");
    c.init->add_flag("--new-key-file", a.newKeyFile);
    c.init->add_flag("--force", a.force);
    c.createKey = c.app.add_subcommand("create-key");
    // Optional here, unlike delete-key and has-key; RunCreateKey generates a GUID when it is left
    // out.
    c.createKey->add_option("GUID", a.guid);
    c.deleteKey = c.app.add_subcommand("delete-key");
    c.deleteKey->add_option("GUID", a.guid)->required();
    c.hasKey = c.app.add_subcommand("has-key");
    c.hasKey->add_option("GUID", a.guid)->required();
    c.list = c.app.add_subcommand("list");
    c.list->add_flag("--json", a.json);
    c.info = c.app.add_subcommand("info");
    c.info->add_flag("--json", a.json);
    c.changeMasterKey = c.app.add_subcommand("change-master-key");
    c.changeMasterKey->add_option("--new-key-file", a.newKeyFilePath)->required();
    c.changeMasterKey->add_option("--new-store", a.newStore);
    c.changeMasterKey->add_flag("--force", a.force);
    c.doctor = c.app.add_subcommand("doctor");
    c.doctor->add_flag("--json", a.json);
}

// The commands that encrypt, decrypt or inspect strings and files.
void DefineDataCommands(CommandLine& c) {
    Arguments& a = c.a;
    c.encryptString = c.app.add_subcommand("encrypt-string");
    c.encryptString->add_option("--key", a.key)->required();
    c.encryptString->add_option("TEXT", a.text);
    c.decryptString = c.app.add_subcommand("decrypt-string");
    c.decryptString->add_option("--key", a.key);
    c.decryptString->add_option("--legacy-password-file", a.legacyPasswordFile);
    c.decryptString->add_option("TEXT", a.text);
    c.encryptFile = c.app.add_subcommand("encrypt-file");
    c.encryptStream = c.app.add_subcommand("encrypt-stream");
    c.decryptFile = c.app.add_subcommand("decrypt-file");
    c.rewrap = c.app.add_subcommand("rewrap");
    for (CLI::App* command : {c.encryptFile, c.encryptStream, c.decryptFile, c.rewrap}) {
        // --key is required only for encrypt-file and encrypt-stream; decrypt-file and rewrap pass
        // it through IfGiven, so leaving it out is distinct from giving it empty.
        command->add_option("--key", a.key)->required(command == c.encryptFile || command == c.encryptStream);
        command->add_option("IN", a.in)->required();
        command->add_option("OUT", a.out)->required();
    }
    c.decryptFile->add_flag("--raw", a.raw);
    c.rewrap->add_option("--to-key", a.toKey)->required();
    c.verify = c.app.add_subcommand("verify");
    c.verify->add_option("--key", a.key);
    c.verify->add_option("IN", a.in)->required();
    c.rewrapString = c.app.add_subcommand("rewrap-string");
    c.rewrapString->add_option("--key", a.key);
    c.rewrapString->add_option("--to-key", a.toKey)->required();
    c.rewrapString->add_option("TEXT", a.text);
    c.isEncrypted = c.app.add_subcommand("is-encrypted");
    c.isEncrypted->add_option("FILE", a.in)->required();
}

// Parses the arguments; an exit status when that already ends the run
// (help printed, or a usage error reported).
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string where = "keymgmt --help";
        // The last parsed subcommand decides the hint, so an error inside "init" points to
        // "keymgmt init --help"; with no command the hint stays "keymgmt --help".
        for (const CLI::App* command : app.get_subcommands()) where = "keymgmt " + command->get_name() + " --help";
        std::string message = e.what();
        // rfind with position 0 is a prefix test; 41 is the length of that prefix. With no command
        // parsed, "keymgmt frob" becomes "unknown command 'frob'".
        if (message.rfind("The following argument was not expected: ", 0) == 0 && app.get_subcommands().empty()) {
            message = "unknown command '" + message.substr(41) + "'";
        }
        return Report(Exit::Usage, message + "; see '" + where + "'", E_INVALIDARG);
    }
    return std::nullopt;
}

// An option given with an empty value is a mistake, not a request to read
// the registry.
void CheckPathOptions(const CommandLine& c) {
    // Called only for its check of the value; the returned path is discarded.
    if (c.app.count("--store")) keymgmt::PathArgument(c.a.settings.store, "--store");
    if (c.app.count("--key-file")) keymgmt::PathArgument(c.a.settings.keyFile, "--key-file");
}

// The command given, when it works on strings or files.
Exit RunDataCommand(const CommandLine& c, const CLI::App* command) {
    const Arguments& a = c.a;
    const auto& s = a.settings;
    if (command == c.encryptString) {
        return keymgmt::RunEncryptString(s, a.key, IfGiven(c.encryptString, "TEXT", a.text));
    }
    if (command == c.decryptString) {
        return keymgmt::RunDecryptString(s, IfGiven(c.decryptString, "--key", a.key),
                                         IfGiven(c.decryptString, "--legacy-password-file", a.legacyPasswordFile),
                                         IfGiven(c.decryptString, "TEXT", a.text));
    }
    if (command == c.encryptFile) return keymgmt::RunEncryptFile(s, a.key, a.in, a.out);
    if (command == c.encryptStream) return keymgmt::RunEncryptStream(s, a.key, a.in, a.out);
    if (command == c.decryptFile) {
        return keymgmt::RunDecryptFile(s, IfGiven(c.decryptFile, "--key", a.key), a.in, a.out, a.raw);
    }
    if (command == c.verify) return keymgmt::RunVerify(s, IfGiven(c.verify, "--key", a.key), a.in);
    if (command == c.rewrap) return keymgmt::RunRewrap(s, IfGiven(c.rewrap, "--key", a.key), a.toKey, a.in, a.out);
    if (command == c.rewrapString) {
        return keymgmt::RunRewrapString(s, IfGiven(c.rewrapString, "--key", a.key), a.toKey,
                                        IfGiven(c.rewrapString, "TEXT", a.text));
    }
    if (command == c.isEncrypted) return keymgmt::RunIsEncrypted(a.in);
    // A subcommand that matches none of these (doctor and the key commands are handled by
    // RunCommand) falls through to Ok.
    return Exit::Ok;
}

// The command given.
Exit RunCommand(const CommandLine& c, const CLI::App* command) {
    const Arguments& a = c.a;
    const auto& s = a.settings;
    if (command == c.init) return keymgmt::RunInit(s, a.newKeyFile, a.force);
    if (command == c.createKey) return keymgmt::RunCreateKey(s, IfGiven(c.createKey, "GUID", a.guid));
    if (command == c.deleteKey) return keymgmt::RunDeleteKey(s, a.guid);
    if (command == c.hasKey) return keymgmt::RunHasKey(s, a.guid);
    if (command == c.list) return keymgmt::RunList(s, a.json);
    if (command == c.info) return keymgmt::RunInfo(s, a.json);
    if (command == c.changeMasterKey) {
        return keymgmt::RunChangeMasterKey(s, a.newKeyFilePath, IfGiven(c.changeMasterKey, "--new-store", a.newStore),
                                           a.force);
    }
    if (command == c.doctor) return keymgmt::RunDoctor(s, a.json);
    // Anything not handled among the key commands is passed on to RunDataCommand.
    return RunDataCommand(c, command);
}

// The arguments as UTF-8, wiped when the command is done (one may be a
// text to encrypt or a password).
class ArgumentCopies {
public:
    // texts_ is filled before pointers_ is built (declaration order), and pointers_ points into
    // those strings. texts_ must not change afterwards, and copying is deleted so that no copy's
    // pointers refer to another object's strings.
    ArgumentCopies(int argc, char** argv) : texts_(keymgmt::os::Arguments(argc, argv)) {
        for (std::string& text : texts_) pointers_.push_back(text.data());
    }
    ArgumentCopies(const ArgumentCopies&) = delete;
    ArgumentCopies& operator=(const ArgumentCopies&) = delete;
    ~ArgumentCopies() {
        // Wipes each copy before the vectors free their memory.
        for (std::string& text : texts_) keymgmt::Wipe(text);
    }
    int Count() const { return static_cast<int>(pointers_.size()); }
    char** Values() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

int Run(int argc, char** argv) {
    CommandLine c;
    DefineGlobalOptions(c);
    DefineKeyCommands(c);
    DefineDataCommands(c);
    // Constructed after the parser is defined and alive until Run returns, so the copies are wiped
    // only after the command has finished.
    ArgumentCopies arguments(argc, argv);
    if (const std::optional<int> status = Parse(c.app, arguments.Count(), arguments.Values())) return *status;
    // --version wins over any command: it prints and returns before a command could run.
    if (c.a.version) {
        std::printf("keymgmt %s\n", KEYMGMT_VERSION);
        return 0;
    }
    if (c.app.get_subcommands().empty()) {
        return Report(Exit::Usage, "no command given; see 'keymgmt --help'", E_INVALIDARG);
    }
    keymgmt::SetVerbose(c.a.verbose);
    CheckPathOptions(c);
    // Held until Run returns, so the registry stays set up for the whole command.
    VRegistry::Initializer registry;
    // The hive file is replaced only when --registry was given; PathArgument rejects an empty
    // value first.
    if (c.app.count("--registry")) {
        VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE,
                               keymgmt::PathArgument(c.a.settings.registry, "--registry").c_str());
    }
    // Exactly one subcommand is present here: at most one is allowed by the parser, and none was
    // refused above.
    const Exit exit = RunCommand(c, c.app.get_subcommands().front());
    // The copy of TEXT held in Arguments is wiped as well as the argument copies.
    keymgmt::Wipe(c.a.text);
    return static_cast<int>(exit);
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before any argument or key file is read, so secrets read later are covered from the
    // start.
    keymgmt::os::DisableCoreDumps();
    keymgmt::os::InstallSignalHandlers();
    keymgmt::os::UseBinaryStandardStreams();
    int status;
    // Failure carries its own exit status and code; the library's messages, bad_alloc and other
    // standard exceptions map to Failed. bad_alloc is caught before std::exception, of which it is
    // a kind.
    try {
        status = Run(argc, argv);
    } catch (const keymgmt::Failure& e) {
        status = Report(e.GetExit(), e.what(), e.GetCode());
    } catch (const VBase::Message& e) {
        status = Report(Exit::Failed, "the library failed" + keymgmt::Explain(e), E_FAIL);
    } catch (const std::bad_alloc&) {
        status = Report(Exit::Failed, "out of memory", E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        status = Report(Exit::Failed, e.what(), E_FAIL);
    }
    // Output that did not reach its destination (a full disk, a closed pipe)
    // is a failure, not a success (a command that failed said so already).
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == 0) {
        status = Report(Exit::Failed, "cannot write to standard output", E_FAIL);
    }
    return status;
}

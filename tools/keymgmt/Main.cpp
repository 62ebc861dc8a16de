// keymgmt: the command-line host of libVTKeyMgmt. It reaches the library
// only through its exported interface (see tools/CMakeLists.txt).

#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>

#include "services/VRegistry.h"
#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/HelpText.h"
#include "tools/keymgmt/Text.h"

namespace {

using keymgmt::Exit;

int Report(Exit exit, const std::string& message, HRESULT code) {
    std::fprintf(stderr, "keymgmt: %s (0x%08X)\n", message.c_str(), static_cast<unsigned>(code));
    return static_cast<int>(exit);
}

// --help prints our manual pages instead of CLI11's generated text.
class ManualFormatter : public CLI::FormatterBase {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return keymgmt::HelpPage(app->get_parent() ? app->get_name() : std::string());
    }
};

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

std::optional<std::string> IfGiven(const CLI::App* command, const char* name, const std::string& value) {
    return command->count(name) ? std::optional<std::string>(value) : std::nullopt;
}

int Run(int argc, char** argv) {
    Arguments a;
    CLI::App app{"", "keymgmt"};
    app.formatter(std::make_shared<ManualFormatter>());
    app.fallthrough();
    app.require_subcommand(0, 1);
    app.add_option("--store", a.settings.store);
    app.add_option("--key-file", a.settings.keyFile);
    app.add_option("--registry", a.settings.registry);
    app.add_flag("--version", a.version);
    app.add_flag("--verbose", a.verbose);
    app.add_option("--wait", a.settings.waitSeconds)->check(CLI::Range(0.0, 86400.0));

    CLI::App* init = app.add_subcommand("init");
    init->add_flag("--new-key-file", a.newKeyFile);
    init->add_flag("--force", a.force);
    CLI::App* createKey = app.add_subcommand("create-key");
    createKey->add_option("GUID", a.guid);
    CLI::App* deleteKey = app.add_subcommand("delete-key");
    deleteKey->add_option("GUID", a.guid)->required();
    CLI::App* hasKey = app.add_subcommand("has-key");
    hasKey->add_option("GUID", a.guid)->required();
    CLI::App* list = app.add_subcommand("list");
    list->add_flag("--json", a.json);
    CLI::App* info = app.add_subcommand("info");
    info->add_flag("--json", a.json);
    CLI::App* changeMasterKey = app.add_subcommand("change-master-key");
    changeMasterKey->add_option("--new-key-file", a.newKeyFilePath)->required();
    changeMasterKey->add_option("--new-store", a.newStore);
    changeMasterKey->add_flag("--force", a.force);
    CLI::App* encryptString = app.add_subcommand("encrypt-string");
    encryptString->add_option("--key", a.key)->required();
    encryptString->add_option("TEXT", a.text);
    CLI::App* decryptString = app.add_subcommand("decrypt-string");
    decryptString->add_option("--key", a.key);
    decryptString->add_option("--legacy-password-file", a.legacyPasswordFile);
    decryptString->add_option("TEXT", a.text);
    CLI::App* encryptFile = app.add_subcommand("encrypt-file");
    CLI::App* encryptStream = app.add_subcommand("encrypt-stream");
    CLI::App* decryptFile = app.add_subcommand("decrypt-file");
    CLI::App* rewrap = app.add_subcommand("rewrap");
    for (CLI::App* command : {encryptFile, encryptStream, decryptFile, rewrap}) {
        command->add_option("--key", a.key)->required(command == encryptFile || command == encryptStream);
        command->add_option("IN", a.in)->required();
        command->add_option("OUT", a.out)->required();
    }
    decryptFile->add_flag("--raw", a.raw);
    rewrap->add_option("--to-key", a.toKey)->required();
    CLI::App* verify = app.add_subcommand("verify");
    verify->add_option("--key", a.key);
    verify->add_option("IN", a.in)->required();
    CLI::App* rewrapString = app.add_subcommand("rewrap-string");
    rewrapString->add_option("--key", a.key);
    rewrapString->add_option("--to-key", a.toKey)->required();
    rewrapString->add_option("TEXT", a.text);
    CLI::App* doctor = app.add_subcommand("doctor");
    doctor->add_flag("--json", a.json);
    CLI::App* isEncrypted = app.add_subcommand("is-encrypted");
    isEncrypted->add_option("FILE", a.in)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::string where = "keymgmt --help";
        for (const CLI::App* command : app.get_subcommands()) where = "keymgmt " + command->get_name() + " --help";
        std::string message = e.what();
        if (message.rfind("The following argument was not expected: ", 0) == 0 && app.get_subcommands().empty()) {
            message = "unknown command '" + message.substr(41) + "'";
        }
        return Report(Exit::Usage, message + "; see '" + where + "'", E_INVALIDARG);
    }
    if (a.version) {
        std::printf("keymgmt %s\n", KEYMGMT_VERSION);
        return 0;
    }
    if (app.get_subcommands().empty()) {
        return Report(Exit::Usage, "no command given; see 'keymgmt --help'", E_INVALIDARG);
    }
    keymgmt::SetVerbose(a.verbose);

    // An option given with an empty value is a mistake, not a request to
    // read the registry.
    if (app.count("--store")) keymgmt::PathArgument(a.settings.store, "--store");
    if (app.count("--key-file")) keymgmt::PathArgument(a.settings.keyFile, "--key-file");

    VRegistry::Initializer registry;
    if (app.count("--registry")) {
        VRegistry::SetHiveFile(VRegistry::HIVE_LOCAL_MACHINE,
                               keymgmt::PathArgument(a.settings.registry, "--registry").c_str());
    }

    const auto& s = a.settings;
    const CLI::App* command = app.get_subcommands().front();
    Exit exit = Exit::Ok;
    if (command == init) {
        exit = keymgmt::RunInit(s, a.newKeyFile, a.force);
    } else if (command == createKey) {
        exit = keymgmt::RunCreateKey(s, IfGiven(createKey, "GUID", a.guid));
    } else if (command == deleteKey) {
        exit = keymgmt::RunDeleteKey(s, a.guid);
    } else if (command == hasKey) {
        exit = keymgmt::RunHasKey(s, a.guid);
    } else if (command == list) {
        exit = keymgmt::RunList(s, a.json);
    } else if (command == info) {
        exit = keymgmt::RunInfo(s, a.json);
    } else if (command == changeMasterKey) {
        exit = keymgmt::RunChangeMasterKey(s, a.newKeyFilePath, IfGiven(changeMasterKey, "--new-store", a.newStore),
                                           a.force);
    } else if (command == encryptString) {
        exit = keymgmt::RunEncryptString(s, a.key, IfGiven(encryptString, "TEXT", a.text));
    } else if (command == decryptString) {
        exit = keymgmt::RunDecryptString(s, IfGiven(decryptString, "--key", a.key),
                                         IfGiven(decryptString, "--legacy-password-file", a.legacyPasswordFile),
                                         IfGiven(decryptString, "TEXT", a.text));
    } else if (command == encryptFile) {
        exit = keymgmt::RunEncryptFile(s, a.key, a.in, a.out);
    } else if (command == encryptStream) {
        exit = keymgmt::RunEncryptStream(s, a.key, a.in, a.out);
    } else if (command == decryptFile) {
        exit = keymgmt::RunDecryptFile(s, IfGiven(decryptFile, "--key", a.key), a.in, a.out, a.raw);
    } else if (command == verify) {
        exit = keymgmt::RunVerify(s, IfGiven(verify, "--key", a.key), a.in);
    } else if (command == rewrap) {
        exit = keymgmt::RunRewrap(s, IfGiven(rewrap, "--key", a.key), a.toKey, a.in, a.out);
    } else if (command == rewrapString) {
        exit = keymgmt::RunRewrapString(s, IfGiven(rewrapString, "--key", a.key), a.toKey,
                                        IfGiven(rewrapString, "TEXT", a.text));
    } else if (command == doctor) {
        exit = keymgmt::RunDoctor(s, a.json);
    } else if (command == isEncrypted) {
        exit = keymgmt::RunIsEncrypted(a.in);
    }
    keymgmt::Wipe(a.text);
    return static_cast<int>(exit);
}

}  // namespace

int main(int argc, char** argv) {
    keymgmt::os::DisableCoreDumps();
    keymgmt::os::InstallSignalHandlers();
    int status;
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

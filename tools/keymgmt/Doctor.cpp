// doctor: a health check of the key file, the key store and what a save
// leaves beside the store. It changes nothing: a store in an older format is
// reported, not loaded (loading would upgrade it).

#include <cstdio>
#include <vector>

#include "tools/keymgmt/Commands.h"
#include "tools/keymgmt/Text.h"

namespace keymgmt {
namespace {

// A store whose tag is exactly this is opened and counted; another tag that starts with
// "VLTN_KEY_STORE_VER_" is only noted as an older format, and any other first text is reported as
// no key store at all.
constexpr char kCurrentTag[] = "VLTN_KEY_STORE_VER_1.2";

struct Finding {
    bool problem;  // false: a note that needs no action
    std::string subject;
    std::string text;
    // Empty for a note: Render then prints no "what to do" line, and the JSON form gives null.
    std::string advice;
};

struct Report {
    std::vector<Finding> findings;
    // Each value is already JSON (JsonString for text, plain digits for counts), and Render copies
    // it unchanged in the order the checks added it.
    std::vector<std::pair<std::string, std::string>> facts;  // name, JSON value

    void Problem(std::string subject, std::string text, std::string advice) {
        findings.push_back({true, std::move(subject), std::move(text), std::move(advice)});
    }
    void Note(std::string subject, std::string text) {
        findings.push_back({false, std::move(subject), std::move(text), ""});
    }
    // Notes alone, or no findings at all, still count as healthy; this one answer sets both the
    // report's last line and the exit status.
    bool Healthy() const {
        for (const Finding& f : findings) {
            if (f.problem) return false;
        }
        return true;
    }
};

std::string FileFactsJson(const os::FileFacts& facts) {
    if (!facts.exists) return "null";
    return "{\"kind\": " + JsonString(facts.kind) + ", \"size\": " + std::to_string(facts.size) +
           ", \"mode\": " + JsonString(os::ModeText(facts.mode)) + ", \"owner\": " + JsonString(facts.owner) +
           ", \"group\": " + JsonString(facts.group) + "}";
}

// Checks common to both files; false when the file cannot be used at all.
bool CheckFile(Report& report, const std::string& subject, const std::string& path, const std::string& missingAdvice) {
    const os::FileFacts facts = os::Facts(path);
    // The fact is recorded before any check (a missing file as null), so the JSON output describes
    // the file whichever check fails.
    report.facts.emplace_back(subject, FileFactsJson(facts));
    if (!facts.exists) {
        report.Problem(subject, "'" + path + "' does not exist", missingAdvice);
        return false;
    }
    if (!facts.regular) {
        report.Problem(subject, "'" + path + "' is a " + facts.kind, "put the " + subject + " there (a regular file)");
        return false;
    }
    // The read check's own message becomes the finding; the Failure is caught here, so an
    // unreadable file ends only this file's checks, not doctor.
    try {
        os::RequireReadableFile(path, subject);
    } catch (const Failure& e) {
        report.Problem(subject, e.what(), "give the account that runs keymgmt read access (owner " + facts.owner + ")");
        return false;
    }
    const std::string mode = "'" + path + "' has mode " + os::ModeText(facts.mode);
    // Key file: any exposure ExposedMode reports is a problem. Store: only group or other write
    // bits (022) are; e.g. mode 0664 gives 0664 & 022 = 020, a problem, while 0644 gives 0 and
    // falls to the note below when ExposedMode reports it.
    if (subject == "key file" ? os::ExposedMode(facts.mode) : (facts.mode & 022) != 0) {
        report.Problem(subject, mode + ": group or others may read or write it", "chmod 600 '" + path + "'");
    } else if (os::ExposedMode(facts.mode)) {
        // The store alone gives nothing away, but there is no need to show it.
        report.Note(subject, mode + ": group or others may read it (chmod 600 is enough)");
    }
    // True even after a mode problem: the file can still be read, so the caller's further checks
    // go on.
    return true;
}

void CheckKeyFile(Report& report, const std::string& path) {
    if (!CheckFile(report, "key file", path, "restore the key file from its backup; without it the keys are lost")) {
        return;
    }
    const os::FileFacts facts = os::Facts(path);
    // A key file under 32 bytes is a problem; e.g. a 16-byte file reads "holds only 16 bytes". 32
    // or more passes.
    if (facts.size < 32) {
        report.Problem("key file", "'" + path + "' holds only " + std::to_string(facts.size) + " bytes",
                       "keymgmt change-master-key --new-key-file NEW (makes 64 random bytes)");
    }
}

// Temporaries of the library's saves: ".<store name>.tmp.<16 hex digits>".
void CheckTemporaries(Report& report, const std::string& store) {
    // Splits the store path at its last slash: "/srv/keys.store" gives directory "/srv" and prefix
    // ".keys.store.tmp.", a bare "keys.store" gives "." with the same prefix, and "/keys.store"
    // (slash at 0) gives "/".
    const auto slash = store.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : store.substr(0, slash));
    const std::string prefix = "." + (slash == std::string::npos ? store : store.substr(slash + 1)) + ".tmp.";
    for (const std::string& name : os::ListDirectory(directory)) {
        // Only names of exactly the prefix plus 16 characters that start with the prefix go on;
        // the next line then wants all 16 to be lowercase hex digits, so any other name is
        // ignored.
        if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
        const std::string path = directory + "/" + name;
        // A temporary that another process holds locked is a save still running and only noted; an
        // unlocked one counts as a problem.
        if (os::IsLockedByAnother(path)) {
            report.Note("key store", "'" + path + "' belongs to a save in progress");
        } else {
            report.Problem("key store", "'" + path + "' was left behind by a save that did not finish",
                           "the next save removes it; or delete it (it is never the key store itself)");
        }
    }
}

void CheckStore(Report& report, const Settings& settings, const Paths& paths) {
    const std::string store = Narrow(paths.store);
    // Runs before the store's own checks, so leftovers are reported even when the store is missing
    // or unusable.
    CheckTemporaries(report, store);
    if (!CheckFile(report, "key store", store, "create one with 'keymgmt init', or restore it from its backup")) return;
    const std::string tag = ReadStoreTag(paths.store);
    report.facts.emplace_back("tag", JsonString(tag));
    if (os::IsLockedByAnother(store)) report.Note("key store", "'" + store + "' is locked by another process now");
    // Both branches return before Store::Open, so such a store gets no key count.
    if (tag != kCurrentTag) {
        if (tag.rfind("VLTN_KEY_STORE_VER_", 0) == 0) {
            report.Note("key store", "'" + store + "' has the older format " + tag +
                                         "; the next command that opens it upgrades it");
        } else {
            report.Problem("key store", "'" + store + "' does not begin with a key-store tag",
                           "restore the key store from its backup");
        }
        return;
    }
    try {
        // Opening with the settings' key file is what tests that key file against the store; the
        // key count is recorded only on success.
        const Store opened = Store::Open(settings);
        report.facts.emplace_back("keys", std::to_string(opened.Keys().size()));
    } catch (const Failure& e) {
        // The failure's exit class picks the advice: a wrong key file, a store busy in another
        // process, or anything else, which points to the backup.
        report.Problem("key store", std::string("does not load: ") + e.what(),
                       e.GetExit() == Exit::WrongKeyFile ? "use the key file that belongs to this store"
                       : e.GetExit() == Exit::Busy      ? "run doctor again when the other process is done"
                                                        : "restore the key store from its backup");
    }
}

std::string Render(const Report& report, const Paths& paths, bool json) {
    std::string out;
    if (json) {
        out += "{\n  \"healthy\": " + std::string(report.Healthy() ? "true" : "false") + ",\n";
        out += "  \"keyStorePath\": " + JsonString(Narrow(paths.store)) + ",\n";
        out += "  \"keyFilePath\": " + JsonString(Narrow(paths.keyFile)) + ",\n";
        // Every fact line ends with a comma, which stays valid because "findings" always follows;
        // an empty findings array closes at once as "[]".
        for (const auto& [name, value] : report.facts) out += "  " + JsonString(name) + ": " + value + ",\n";
        out += "  \"findings\": [";
        for (std::size_t i = 0; i < report.findings.size(); ++i) {
            const Finding& f = report.findings[i];
            out += std::string(i ? "," : "") + "\n    {\"severity\": " + JsonString(f.problem ? "problem" : "note") +
                   ", \"subject\": " + JsonString(f.subject) + ", \"finding\": " + JsonString(f.text) +
                   ", \"advice\": " + (f.advice.empty() ? std::string("null") : JsonString(f.advice)) + "}";
        }
        out += report.findings.empty() ? "]\n}\n" : "\n  ]\n}\n";
        return out;
    }
    out += "key file   " + Narrow(paths.keyFile) + "\n";
    out += "key store  " + Narrow(paths.store) + "\n";
    for (const Finding& f : report.findings) {
        out += (f.problem ? "problem: " : "note:    ") + f.subject + ": " + f.text + "\n";
        if (!f.advice.empty()) out += "         what to do: " + f.advice + "\n";
    }
    out += report.Healthy() ? "healthy\n" : "not healthy\n";
    return out;
}

}  // namespace

Exit RunDoctor(const Settings& settings, bool json) {
    const Paths paths = ResolvePaths(settings);
    Report report;
    CheckKeyFile(report, Narrow(paths.keyFile));
    CheckStore(report, settings, paths);
    Print(Render(report, paths, json));
    // Problems are reported, not thrown: the whole report is printed, then No tells a script that
    // something needs attention.
    return report.Healthy() ? Exit::Ok : Exit::No;
}

}  // namespace keymgmt

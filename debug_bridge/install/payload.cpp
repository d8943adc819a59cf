/*
 * Unpacks a local ZIP archive into a folder that gets its final name only by the last step, a
 * rename; nothing is fetched from a network. download_dependencies() returns without opening the
 * archive when something already has the target's name. Otherwise PayloadInstaller::run() opens
 * the archive, turns its entries into a checked list of members, writes them into a temporary
 * folder beside the target and renames that folder. The later steps rely on the checks made while
 * the list was built, so the order of the steps matters. Failures travel as exceptions whose text
 * tells the user what to do.
 */
#include "payload.h"

#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive_link.h"
#include "base/paths.h"
#include "payload_member_names.h"
#include "payload_staging.h"

namespace bridge {

namespace fs = std::filesystem;

namespace {

using payload_detail::escape_reason;
using payload_detail::is_separator;
using payload_detail::partial_prefix;
using payload_detail::relative_path;
using payload_detail::remove_unfinished_installations;
using payload_detail::staging_lock;

constexpr std::string_view ARCHIVE_NAME = "dependencies.zip";

// Members are streamed through one buffer of this size, so memory stays flat whatever their size.
constexpr std::size_t CHUNK_SIZE = 256 * 1024;

// A symlink member's content is its target; anything longer than a path can be is damage.
constexpr zip_int64_t MAX_LINK_TARGET = 4096;

// Unix file type and permission bits as ZIP archives record them in the upper half of a member's
// external attributes. The values belong to the ZIP format, not to the host system.
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;
// Only rwx for owner, group and others: setuid, setgid and sticky bits are never restored.
constexpr std::uint32_t UNIX_PERMISSIONS = 0777;

// zip_discard() closes without writing anything back and returns no error, which suits a deleter
// and an archive opened read-only.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
// A reader works through its archive, so it must be closed first; readers are locals of the
// methods here, while the archive is a field that outlives them.
struct MemberCloser {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using MemberReader = std::unique_ptr<zip_file_t, MemberCloser>;

// Chosen in read_members(). Unix types other than directory and symlink stay `file`.
enum class Kind { directory, file, symlink };

// One checked archive entry. `index` is what open_member() uses to reach the content again.
struct Member {
    zip_uint64_t index = 0;
    std::string name;   // as the archive records it, for messages
    fs::path relative;  // checked to stay inside the dependencies folder
    Kind kind = Kind::file;
    std::optional<fs::perms> permissions;  // absent: the system's defaults
};

// Copies the UTF-8 bytes into a plain string. path.string() would give the system's narrow
// encoding on Windows, while zip_open() expects UTF-8.
std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

std::string in_quotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// errno holds POSIX codes, hence the generic category: on Windows the system category would read
// the number as a Win32 error.
std::string system_reason(int error) {
    return std::generic_category().message(error);
}

// Serves one installation: run() is called once, and its steps fill the fields that later steps
// read.
class PayloadInstaller {
  public:
    PayloadInstaller(fs::path archive_path, fs::path target, install_stop_check stop)
        : archive_path_(std::move(archive_path)), target_(std::move(target)), stop_(stop) {}

    // Opening and checking stay outside the try because no folder exists yet. Once there is one,
    // any exception, a requested stop included, removes it and is then passed on.
    void run() {
        open_archive();
        read_members();
        create_staging_folder();
        try {
            extract();
            publish();
        } catch (...) {
            remove_staging_folder();
            throw;
        }
    }

    // Asked before each member, before each chunk of a file and last before the rename, so a stop
    // need not wait for a large file to end. A null check means that the installation cannot be
    // stopped.
    void stop_if_asked() const {
        if (stop_ != nullptr && stop_()) {
            throw installation_interrupted(
                "the installation of the debugging tools was interrupted; nothing was "
                "installed, and the next start installs them again.");
        }
    }

  private:
    std::string archive_text() const { return in_quotes(utf8(archive_path_)); }

    // For a member that breaks a rule of this installer. damaged() is for content that libzip
    // cannot deliver, cannot_write() for failures of the file system.
    [[noreturn]] void refuse(const Member& member, const std::string& why) const {
        fail("member " + in_quotes(member.name) + " of the payload archive " + archive_text() +
             " " + why +
             ". Nothing was installed; replace the archive with the dependencies.zip that " +
             "ships with the bridge and start it again.");
    }

    [[noreturn]] void damaged(const std::string& what) const {
        fail("the payload archive " + archive_text() + " is damaged (" + what +
             "). Replace it with the dependencies.zip that ships with the bridge and start it " +
             "again.");
    }

    [[noreturn]] void cannot_write(const Member& member, const fs::path& where,
                                   const std::string& why) const {
        fail("cannot write member " + in_quotes(member.name) + " of the payload archive " +
             archive_text() + " to " + in_quotes(utf8(where)) + " (" + why +
             "). Make sure the folder " + in_quotes(utf8(target_.parent_path())) +
             " is writable and has free space, then start the bridge again.");
    }

    void open_archive() {
        int error = ZIP_ER_OK;
        // Cleared so that an older error is not reported as the reason for this one.
        errno = 0;
        archive_.reset(zip_open(utf8(archive_path_).c_str(), ZIP_RDONLY, &error));
        if (archive_)
            return;
        // Saved at once, since the calls that build the message may change errno.
        const int system_error = errno;
        if (error == ZIP_ER_NOENT) {
            fail("the payload archive " + archive_text() +
                 " is missing. Put the dependencies.zip that ships with the bridge into " +
                 in_quotes(utf8(archive_path_.parent_path())) + " and start the bridge again.");
        }
        // zip_open() gives only a number, and libzip needs a zip_error_t to put it into words. The
        // text belongs to that object, so it is copied into `reason` before the object is
        // released.
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        std::string reason = zip_error_strerror(&zip_error);
        zip_error_fini(&zip_error);
        // Only these two codes are about opening or reading the file, so only here does errno add
        // a reason.
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ) {
            if (system_error != 0)
                reason += ": " + system_reason(system_error);
            fail("the payload archive " + archive_text() + " cannot be read (" + reason +
                 "). Make sure it is a readable file and start the bridge again.");
        }
        fail("the payload archive " + archive_text() + " is damaged or no ZIP archive (" + reason +
             "). Replace it with the dependencies.zip that ships with the bridge and start it " +
             "again.");
    }

    // Reads and checks every name before anything is written, so a hostile archive leaves no
    // trace at all.
    void read_members() {
        const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
        // Negative counts end here too, so the casts to unsigned types below cannot turn one into
        // a huge number.
        if (count <= 0)
            damaged("it holds no files");
        std::unordered_set<std::u8string> written_names;  // generic form: a\\b is a/b
        members_.reserve(static_cast<std::size_t>(count));
        for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
            Member member;
            member.index = index;
            const char* name = zip_get_name(archive_.get(), index, 0);
            if (name == nullptr)
                damaged(zip_strerror(archive_.get()));
            member.name = name;
            // extract() joins `relative` to the staging folder without checking again, so no
            // member may get into the list past this test.
            if (const auto why = escape_reason(member.name)) {
                refuse(member, why.value() + ", which would write outside the dependencies folder");
            }
            member.relative = relative_path(member.name);

            // These stay zero when the attributes cannot be read or were not recorded on Unix; the
            // name alone then tells a folder from a file, and the permissions stay absent.
            zip_uint8_t system = 0;
            zip_uint32_t attributes = 0;
            std::uint32_t type = 0;
            if (zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) ==
                    0 &&
                system == ZIP_OPSYS_UNIX) {
                // A regular file with mode 0100755 has the attributes 0x81ED0000: the shift gives
                // 0x81ED, the type is 0100000 and the permissions are 0755.
                const std::uint32_t mode = attributes >> 16;
                type = mode & UNIX_TYPE_MASK;
                // Some tools record Unix as the system with all bits zero; that means "unknown".
                if ((mode & UNIX_PERMISSIONS) != 0) {
                    member.permissions = static_cast<fs::perms>(mode & UNIX_PERMISSIONS);
                }
            }
            // The trailing separator is tested first, so an entry "lib/" is a folder even if its
            // type bits say symlink.
            if ((!member.name.empty() && is_separator(member.name.back())) ||
                type == UNIX_DIRECTORY) {
                member.kind = Kind::directory;
            } else if (type == UNIX_SYMLINK) {
                member.kind = Kind::symlink;
            }

            // Folders may repeat: ensure_folder() creates each path once, and the permissions of
            // the last entry win. A folder entry may also have an empty path, which means the
            // staging folder itself.
            if (member.kind != Kind::directory) {
                if (member.relative.empty())
                    refuse(member, "names no file");
                // Two members for one file would leave which one wins to the order of the
                // archive; a payload we ship never has that.
                if (!written_names.insert(member.relative.generic_u8string()).second) {
                    refuse(member, "appears twice");
                }
            }
            members_.push_back(std::move(member));
        }
    }

    // The folder is made beside the target because publish() renames it, and a rename cannot cross
    // file systems.
    void create_staging_folder() {
        const fs::path parent = target_.parent_path();
        std::error_code error;
        // The parent is empty when the target is a bare name in the current folder.
        if (!parent.empty()) {
            fs::create_directories(parent, error);
            if (error) {
                fail("cannot create the folder " + in_quotes(utf8(parent)) + " (" +
                     error.message() +
                     "). Make sure it can be created and start the bridge again.");
            }
        }
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            // Eight hex digits and the ending NUL take 9 of the 16 bytes; 0x1a2b becomes
            // "00001a2b".
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
            const fs::path candidate =
                parent / (partial_prefix(target_) + fs::path(suffix).native());
            // For a folder that already exists create_directory() returns false without an error,
            // and the loop tries another name; a real error ends the search below.
            if (fs::create_directory(candidate, error)) {
                staging_ = candidate;
                lock_.hold(staging_);
                return;
            }
            if (error) {
                fail("cannot create the folder " + in_quotes(utf8(candidate)) + " (" +
                     error.message() + "). Make sure the folder " + in_quotes(utf8(parent)) +
                     " is writable and start the bridge again.");
            }
        }
        fail("cannot find a free name for a temporary folder beside " + in_quotes(utf8(target_)) +
             ". Remove the leftover folders named " + in_quotes(utf8(target_.filename())) +
             ".partial-... there and start the bridge again.");
    }

    // Runs while an exception is being handled, so a failed removal is ignored rather than allowed
    // to replace that exception. After publish() the lock is released here a second time.
    void remove_staging_folder() noexcept {
        lock_.release();
        std::error_code ignored;
        fs::remove_all(staging_, ignored);
    }

    // Many files share a folder, so the set spares a file system call for each of them. An empty
    // path is the staging folder, which already exists.
    void ensure_folder(const Member& member, const fs::path& relative) {
        if (relative.empty() || !created_folders_.insert(relative.native()).second)
            return;
        std::error_code error;
        fs::create_directories(staging_ / relative, error);
        if (error)
            cannot_write(member, staging_ / relative, error.message());
    }

    // Files and folders first, then symlinks, then folder permissions: so no member is ever
    // written through a symlink of the archive, and a read-only folder of the archive does not
    // block its own content.
    void extract() {
        std::vector<char> buffer(CHUNK_SIZE);
        // The pointers stay valid because members_ no longer changes after read_members().
        std::vector<std::pair<const Member*, fs::path>> links;
        for (const auto& member : members_) {
            stop_if_asked();
            switch (member.kind) {
                case Kind::directory:
                    ensure_folder(member, member.relative);
                    break;
                case Kind::file:
                    ensure_folder(member, member.relative.parent_path());
                    write_file(member, buffer);
                    break;
                case Kind::symlink:
                    // Reading the target now means that an unacceptable link ends the installation
                    // before any link is placed.
                    links.emplace_back(&member, read_link_target(member));
                    break;
            }
        }
        for (const auto& [member, target] : links) {
            ensure_folder(*member, member->relative.parent_path());
            std::error_code error;
            place_archive_link(target, staging_ / member->relative, error);
            if (error)
                cannot_write(*member, staging_ / member->relative, error.message());
        }
        for (const auto& member : members_) {
            // An entry with an empty path would change the staging folder itself, and with it the
            // installed folder.
            if (member.kind != Kind::directory || !member.permissions || member.relative.empty()) {
                continue;
            }
            std::error_code error;
            fs::permissions(staging_ / member.relative, *member.permissions,
                            fs::perm_options::replace, error);
            if (error)
                cannot_write(member, staging_ / member.relative, error.message());
        }
    }

    MemberReader open_member(const Member& member) const {
        MemberReader reader(zip_fopen_index(archive_.get(), member.index, 0));
        if (!reader) {
            damaged("member " + in_quotes(member.name) + ": " + zip_strerror(archive_.get()));
        }
        return reader;
    }

    void write_file(const Member& member, std::vector<char>& buffer) {
        const fs::path destination = staging_ / member.relative;
        const MemberReader reader = open_member(member);
        // The stream tells only that it failed; errno, cleared just before, supplies the reason.
        errno = 0;
        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        if (!out)
            cannot_write(member, destination, system_reason(errno));
        for (;;) {
            stop_if_asked();
            // Reading on until 0 matters: libzip compares the checksum at the end of the data and
            // reports a mismatch as a negative count.
            const zip_int64_t count = zip_fread(reader.get(), buffer.data(), buffer.size());
            if (count < 0) {
                damaged("member " + in_quotes(member.name) + ": " +
                        zip_file_strerror(reader.get()));
            }
            if (count == 0)
                break;
            errno = 0;
            out.write(buffer.data(), static_cast<std::streamsize>(count));
            if (!out)
                cannot_write(member, destination, system_reason(errno));
        }
        errno = 0;
        // Closing flushes what the stream still buffers, so a full disk may show only here.
        out.close();
        if (!out)
            cannot_write(member, destination, system_reason(errno));
        // Set after the content is written, since the mode may be read-only, such as 0444.
        if (member.permissions) {
            std::error_code error;
            fs::permissions(destination, *member.permissions, fs::perm_options::replace, error);
            if (error)
                cannot_write(member, destination, error.message());
        }
    }

    // Symlinks are kept, since a Unix tool distribution may need them, but only relative ones
    // without "..": such a link can only point at its own folder or below, and since no link of
    // the archive ever climbs, no chain of them can leave the dependencies folder either.
    fs::path read_link_target(const Member& member) const {
        const MemberReader reader = open_member(member);
        // The extra byte makes an over-long target visible: 4096 bytes pass, 4097 are refused.
        // Whenever the loop repeats, at least one byte of room is left, so a count of 0 can only
        // mean the end.
        std::string target(static_cast<std::size_t>(MAX_LINK_TARGET) + 1, '\0');
        zip_int64_t length = 0;
        for (;;) {
            const zip_int64_t count =
                zip_fread(reader.get(), target.data() + length,
                          static_cast<zip_uint64_t>(MAX_LINK_TARGET + 1 - length));
            if (count < 0) {
                damaged("member " + in_quotes(member.name) + ": " +
                        zip_file_strerror(reader.get()));
            }
            if (count == 0)
                break;
            length += count;
            if (length > MAX_LINK_TARGET)
                refuse(member, "is a symlink with an over-long target");
        }
        target.resize(static_cast<std::size_t>(length));
        if (target.empty())
            refuse(member, "is a symlink without a target");
        // System calls end a path at the first NUL, so the link would get another target than the
        // one checked below.
        if (target.find('\0') != std::string::npos)
            refuse(member, "is a symlink with a NUL byte");
        if (const auto why = escape_reason(target)) {
            refuse(member, "is a symlink whose target " + in_quotes(target) + " " + *why +
                               "; only links within their own folder or below are installed");
        }
        return relative_path(target);
    }

    // Only a complete installation ever carries the final name, so its existence keeps meaning
    // "done".
    void publish() {
        // The last moment to stop: after the rename the installation counts as finished.
        stop_if_asked();
        // Released while the folder still has the name under which the lock was taken.
        lock_.release();
        std::error_code error;
        fs::rename(staging_, target_, error);
        if (!error)
            return;
        // Another bridge started at the same time may have finished first; its copy serves.
        std::error_code ignored;
        // symlink_status() does not follow links, so even a dangling link counts as present.
        if (fs::symlink_status(target_, ignored).type() != fs::file_type::not_found) {
            remove_staging_folder();
            return;
        }
        fail("cannot rename " + in_quotes(utf8(staging_)) + " to " + in_quotes(utf8(target_)) +
             " (" + error.message() + "). Make sure the folder " +
             in_quotes(utf8(target_.parent_path())) + " is writable and start the bridge again.");
    }

    fs::path archive_path_;
    fs::path target_;
    install_stop_check stop_;
    // Empty until create_staging_folder() has made the folder.
    fs::path staging_;
    staging_lock lock_;
    Archive archive_;
    std::vector<Member> members_;
    // Paths relative to staging_ that ensure_folder() has already handled.
    std::unordered_set<fs::path::string_type> created_folders_;
};

}  // namespace

fs::path payload_archive_folder() {
    return program_folder();
}

void download_dependencies(const fs::path& deps_folder, install_stop_check stop) {
    download_dependencies(deps_folder, payload_archive_folder() / ARCHIVE_NAME, stop);
}

void download_dependencies(const fs::path& deps_folder, const fs::path& archive,
                           install_stop_check stop) {
    fs::path target = deps_folder;
    // "deps/" names the same folder as "deps", but has no file name to build a sibling from.
    if (!target.has_filename())
        target = target.parent_path();
    // Comes before the check for a finished installation, so it runs even when there is nothing to
    // install.
    remove_unfinished_installations(target);

    std::error_code error;
    const auto status = fs::symlink_status(target, error);
    // Tested before `error`, since a missing path may come with an error code as well; any other
    // error means that the state of the target is unknown.
    if (status.type() == fs::file_type::not_found) {
        PayloadInstaller(archive, target, stop).run();
        return;
    }
    if (error) {
        fail("cannot check the folder " + in_quotes(utf8(target)) + " (" + error.message() +
             "). Make sure the program folder is readable and start the bridge again.");
    }
    // Whatever is there marks a finished installation; its content is never compared.
}

}  // namespace bridge

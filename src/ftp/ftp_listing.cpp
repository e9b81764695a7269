/*
 * Lists the working directory of an FTP session in the best form its server supports and remembers
 * that choice on the client. The first call asks for the server's features and selects MLSD if
 * offered; otherwise try_list_all compares "LIST -a" with plain LIST until one of them is settled.
 * Later calls then send a single listing command. Lines that do not parse as entries are dropped,
 * and callers must enter the wanted directory beforehand.
 */
#include <algorithm>
#include <set>

#include "ftp/internal/ftp_sessions.h"

namespace vashel {

namespace {

using ftp::FtpClient;
using ftp::FtpFileRecord;
using ftp::ListingDialect;

// MLSD has no feature line of its own; by the FTP standard a server announces it through MLST. The
// line must start with that verb, in upper or lower case, and then end or continue with a space:
// "mlst size*;" matches, "MLSTX" does not.
bool offers_mlsd(const std::vector<std::string>& features) {
    return std::any_of(features.begin(), features.end(), [](const std::string& line) {
        if (line.size() < 4) return false;
        std::string verb = line.substr(0, 4);
        for (char& c : verb)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return verb == "MLST" && (line.size() == 4 || line[4] == ' ');
    });
}

// The current time is used for LIST lines alone, which may show a date without its year.
std::vector<FtpFileRecord> parse_lines(const std::vector<std::string>& lines, bool mlsd,
                                       int64_t now_unix_s) {
    std::vector<FtpFileRecord> records;
    for (const std::string& line : lines) {
        auto record = mlsd ? ftp::parse_mlsd_line(line) : ftp::parse_list_line(line, now_unix_s);
        if (record) records.push_back(std::move(*record));
    }
    return records;
}

// Filters out names such as "." and "..", which "-a" may add and which would make an empty
// directory look filled. The sorted set is also what std::includes requires.
std::set<std::string> listable_names(const std::vector<FtpFileRecord>& records) {
    std::set<std::string> names;
    for (const FtpFileRecord& record : records) {
        if (is_listable_name(record.name)) names.insert(record.name);
    }
    return names;
}

Expected<std::vector<FtpFileRecord>> list_with(FtpClient& client, std::string_view argument,
                                               int64_t now_unix_s) {
    VASHEL_ASSIGN_OR_RETURN(auto lines, client.list("LIST", argument));
    return parse_lines(lines, false, now_unix_s);
}

// "LIST -a" and plain LIST side by side. "-a" counts as understood once its listing holds every
// name of the plain one and something at all; a server that reads "-a" as a path answers an
// error, an empty listing or a file named "-a", and keeps plain LIST for the session.
Expected<std::vector<FtpFileRecord>> try_list_all(FtpClient& client, int64_t now_unix_s) {
    // A failure here is kept rather than returned, since it may just mean that the option is not
    // understood. A failure of the plain listing is returned and leaves the dialect undecided.
    auto all = list_with(client, "-a", now_unix_s);
    VASHEL_ASSIGN_OR_RETURN(auto plain, list_with(client, {}, now_unix_s));
    if (!all.has_value()) {
        client.set_listing_dialect(ListingDialect::List);
        return plain;
    }
    const std::set<std::string> all_names = listable_names(all.value());
    const std::set<std::string> plain_names = listable_names(plain);
    // With plain names {a, b}, {.env, a, b} passes, while an empty listing or {x} does not.
    const bool holds_plain =
        std::includes(all_names.begin(), all_names.end(), plain_names.begin(), plain_names.end());
    // Needed for a directory whose sole file is called "-a": both listings then agree, yet the
    // option may have been read as that file's name.
    const bool only_itself = all_names == std::set<std::string>{"-a"};
    if (!holds_plain || only_itself) {
        client.set_listing_dialect(ListingDialect::List);
        return plain;
    }
    // Two empty listings say nothing yet: the next listing tries again.
    if (!all_names.empty()) client.set_listing_dialect(ListingDialect::ListAll);
    return std::move(all).value();
}

}  // namespace

Expected<FtpListing> list_working_dir(FtpClient& client, int64_t now_unix_s) {
    // Asked once per client, unless the request fails: then the dialect stays Unknown and the next
    // call asks again.
    if (client.listing_dialect() == ListingDialect::Unknown) {
        VASHEL_ASSIGN_OR_RETURN(auto features, client.features());
        client.set_listing_dialect(offers_mlsd(features) ? ListingDialect::Mlsd
                                                         : ListingDialect::ListAllUntried);
    }
    FtpListing listing;
    switch (client.listing_dialect()) {
        case ListingDialect::Mlsd: {
            VASHEL_ASSIGN_OR_RETURN(auto lines, client.list("MLSD"));
            listing.records = parse_lines(lines, true, now_unix_s);
            // Tells the caller that a directory entry from this listing may in truth be a symbolic
            // link.
            listing.links_may_look_like_dirs = true;
            return listing;
        }
        case ListingDialect::ListAll: {
            VASHEL_ASSIGN_OR_RETURN(listing.records, list_with(client, "-a", now_unix_s));
            return listing;
        }
        case ListingDialect::List: {
            VASHEL_ASSIGN_OR_RETURN(listing.records, list_with(client, {}, now_unix_s));
            return listing;
        }
        case ListingDialect::Unknown:
        // Leaves the switch for the comparison below, which also runs again after two empty
        // listings.
        case ListingDialect::ListAllUntried: break;
    }
    VASHEL_ASSIGN_OR_RETURN(listing.records, try_list_all(client, now_unix_s));
    return listing;
}

}  // namespace vashel

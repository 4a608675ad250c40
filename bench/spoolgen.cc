// Makes and checks benchmark spools.
//
//   spoolgen make  ROOT COUNT SEED LAYOUT   creates ROOT (must not exist) holding
//                                           COUNT entries laid out by LAYOUT
//   spoolgen check ROOT COUNT SEED LAYOUT   compares the mailboxes and ".bin"
//                                           directories under ROOT with where
//                                           LAYOUT puts them; exit 1 on a mismatch
//
// The same COUNT and SEED always give the same user names: 3 to 12 bytes of
// lower-case letters, digits, "." and "_", never starting with ".", all
// distinct. About one entry in a hundred is a ".bin" directory (the name plus
// ".bin", holding one file); the rest are empty mailbox files. Layout 0 is
// flat, 1 one letter level, 2 two letter levels, by the tool's rule for keys
// of plain ASCII without a separator.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

const char* const kFirst[] = {
    "james",     "mary",    "john",       "patricia",  "robert",  "jennifer", "michael",
    "linda",     "william", "elena",      "david",     "susan",   "richard",  "jessica",
    "joseph",    "sarah",   "thomas",     "karen",     "chris",   "nancy",    "daniel",
    "lisa",      "matthew", "betty",      "anthony",   "sandra",  "mark",     "ashley",
    "paul",      "kim",     "steven",     "emily",     "andrew",  "donna",    "joshua",
    "michelle",  "kevin",   "carol",      "brian",     "amanda",  "george",   "melissa",
    "edward",    "deborah", "ronald",     "laura",     "timothy", "helen",    "jason",
    "rebecca",   "jeffrey", "sharon",     "ryan",      "cynthia", "jacob",    "kathleen",
    "gary",      "amy",     "nicholas",   "anna",      "eric",    "shirley",  "jonathan",
    "angela",    "stephen", "ruth",       "larry",     "brenda",  "justin",   "pamela",
    "scott",     "nicole",  "frank",      "katherine", "ben",     "virginia", "gregory",
    "catherine", "sam",     "christine",  "raymond",   "debra",   "patrick",  "rachel",
    "alex",      "olivia",  "jack",       "maria",     "dennis",  "heather",  "jerry",
    "diane",     "tyler",   "julie",      "aaron",     "joyce",   "jose",     "victoria",
    "henry",     "kelly",   "adam",       "christina", "doug",    "lauren",   "nathan",
    "joan",      "peter",   "evelyn",     "zach",      "judith",  "walter",   "megan",
    "kyle",      "cheryl",  "harold",     "andrea",    "carl",    "hannah",   "jeremy",
    "martha",    "keith",   "jacqueline", "roger",     "frances", "gerald",   "gloria",
    "ethan",     "ann",     "arthur",     "teresa",    "terry",   "kathryn",  "noah",
    "sara",      "yuki",    "omar",       "ingrid",    "xavier",  "ulla",     "quentin",
    "zoe",       "ivan",    "oksana",     "viktor",    "wei",     "li",       "hiro",
    "priya",     "raj",     "ahmed",      "fatima",    "lars",    "sven",
};

const char* const kLast[] = {
    "smith",     "johnson",   "williams",   "brown",      "jones",     "garcia",    "miller",
    "davis",     "rodriguez", "martinez",   "hernandez",  "lopez",     "gonzalez",  "wilson",
    "anderson",  "thomas",    "taylor",     "moore",      "jackson",   "martin",    "lee",
    "perez",     "thompson",  "white",      "harris",     "sanchez",   "clark",     "ramirez",
    "lewis",     "robinson",  "walker",     "young",      "allen",     "king",      "wright",
    "scott",     "torres",    "nguyen",     "hill",       "flores",    "green",     "adams",
    "nelson",    "baker",     "hall",       "rivera",     "campbell",  "mitchell",  "carter",
    "roberts",   "gomez",     "phillips",   "evans",      "turner",    "diaz",      "parker",
    "cruz",      "edwards",   "collins",    "reyes",      "stewart",   "morris",    "morales",
    "murphy",    "cook",      "rogers",     "gutierrez",  "ortiz",     "morgan",    "cooper",
    "peterson",  "bailey",    "reed",       "kelly",      "howard",    "ramos",     "kim",
    "cox",       "ward",      "richardson", "watson",     "brooks",    "chavez",    "wood",
    "james",     "bennett",   "gray",       "mendoza",    "ruiz",      "hughes",    "price",
    "alvarez",   "castillo",  "sanders",    "patel",      "myers",     "long",      "ross",
    "foster",    "jimenez",   "powell",     "jenkins",    "perry",     "russell",   "sullivan",
    "bell",      "coleman",   "butler",     "henderson",  "barnes",    "fisher",    "vasquez",
    "simmons",   "romero",    "jordan",     "patterson",  "alexander", "hamilton",  "graham",
    "reynolds",  "griffin",   "wallace",    "moreno",     "west",      "cole",      "hayes",
    "bryant",    "herrera",   "gibson",     "ellis",      "tran",      "medina",    "aguilar",
    "stevens",   "murray",    "ford",       "castro",     "marshall",  "owens",     "harrison",
    "fernandez", "mcdonald",  "woods",      "washington", "kennedy",   "wells",     "vargas",
    "henry",     "chen",      "freeman",    "webb",       "tucker",    "guzman",    "burns",
    "crawford",  "olson",     "simpson",    "porter",     "hunter",    "gordon",    "mendez",
    "silva",     "shaw",      "snyder",     "mason",      "dixon",     "munoz",     "hunt",
    "hicks",     "holmes",    "palmer",     "wagner",     "black",     "robertson", "boyd",
    "rose",      "stone",     "salazar",    "fox",        "warren",    "mills",     "meyer",
    "rice",      "schmidt",   "garza",      "daniels",    "ferguson",  "nichols",   "stephens",
    "soto",      "weaver",    "ryan",       "gardner",    "payne",     "grant",     "dunn",
    "kelley",    "spencer",   "hawkins",    "arnold",     "pierce",    "vazquez",   "hansen",
    "peters",    "santos",    "hart",       "bradley",    "knight",    "yamamoto",  "ivanov",
    "kowalski",  "nakamura",  "okafor",     "zhang",      "wang",      "quinn",     "xu",
    "ueda",      "eriksson",  "ostrowski",  "abbott",     "underwood", "vogel",     "zimmer",
};

// The counts follow the arrays, and pick takes each index modulo them, so adding or removing a
// name changes every name that a given COUNT and SEED produce; spools made before such a change no
// longer pass check.
constexpr size_t kFirstCount = sizeof kFirst / sizeof kFirst[0];
constexpr size_t kLastCount = sizeof kLast / sizeof kLast[0];

// The state is advanced by a fixed step and then mixed, and it is all that is carried between
// calls, so one starting state always yields the same sequence.
uint64_t next_random(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Returns a value in [0, n) by remainder; n must not be zero.
size_t pick(uint64_t* state, size_t n) { return static_cast<size_t>(next_random(state) % n); }

// One candidate in a common style of account name.
std::string candidate_name(uint64_t* state) {
  // The order of the pick calls (first name, last name, style, then any number) fixes the
  // sequence, so reordering them changes every generated name for a seed.
  std::string first = kFirst[pick(state, kFirstCount)];
  std::string last = kLast[pick(state, kLastCount)];
  std::string name;
  // The eight styles are drawn with equal weight, and each comment shows the style with sample
  // names.
  switch (pick(state, 8)) {
    case 0:  // jsmith
      name = first.substr(0, 1) + last;
      break;
    case 1:  // james.smith
      name = first + "." + last;
      break;
    case 2:  // jamess
      name = first + last.substr(0, 1);
      break;
    case 3:  // smithj42
      // The last name is cut to 8 bytes and the number is not padded, so "williams", "j" and 7
      // give "williamsj7".
      name = last.substr(0, 8) + first.substr(0, 1) + std::to_string(pick(state, 100));
      break;
    case 4:  // james1987
      name = first + std::to_string(1940 + pick(state, 70));
      break;
    case 5:  // jsmith_7
      name = first.substr(0, 1) + last + "_" + std::to_string(pick(state, 10));
      break;
    case 6:  // jamessmith
      name = first + last;
      break;
    default:  // jas1234
      name = first.substr(0, 3) + std::to_string(pick(state, 10000));
      break;
  }
  // Names are capped at 12 bytes, and a '.' or '_' that the cut leaves at the end is dropped: "w"
  // + "washington" + "_" + digit is cut to "wwashington_", which becomes "wwashington".
  if (name.size() > 12) name.resize(12);
  while (!name.empty() && (name.back() == '.' || name.back() == '_')) name.pop_back();
  return name;
}

struct Entry {
  std::string name;
  int is_bin;  // 1 for a ".bin" directory
};

// Candidates are drawn until count distinct entries exist; a rejected candidate still uses up
// draws, so the rejections themselves are part of what a seed determines.
std::vector<Entry> make_entries(size_t count, uint64_t seed) {
  uint64_t state = seed * 0x2545f4914f6cdd1dULL + 1;
  std::unordered_set<std::string> seen;
  seen.reserve(count * 2);
  std::vector<Entry> entries;
  entries.reserve(count);
  while (entries.size() < count) {
    std::string name = candidate_name(&state);
    // Names shorter than 3 bytes are rejected to keep the documented 3 to 12 byte range.
    if (name.size() < 3) continue;
    // About 3 candidates in 1000 have one byte, which may be the first, replaced by a digit before
    // the duplicate check, so the changed name is the one kept unique.
    if (pick(&state, 1000) < 3)
      name[pick(&state, name.size())] = static_cast<char>('0' + pick(&state, 10));
    // The name goes into seen even when the ".bin" check below then rejects it, so that name is
    // not offered again.
    if (name[0] == '.' || !seen.insert(name).second) continue;
    Entry entry;
    // About one entry in a hundred becomes a ".bin" directory.
    entry.is_bin = pick(&state, 100) == 0;
    // The directory takes the bare name as well, so a mailbox and a ".bin"
    // directory never share a name.
    if (entry.is_bin && !seen.insert(name + ".bin").second) continue;
    entry.name = entry.is_bin ? name + ".bin" : name;
    entries.push_back(entry);
  }
  return entries;
}

// Letter directories of `name` under `layout`, "" for the flat layout.
std::string letter_prefix(const std::string& name, int layout) {
  // Layout 1 sums the first four bytes as signed chars and takes the sum mod 26: "jsmith" gives
  // 106+115+109+105 = 435, and 435 % 26 = 19, which is 't', so the prefix is "t/". Unlike the
  // floor tool, no case is lowered here, because generated names contain no upper case.
  if (layout == 1) {
    int sum = 0;
    for (size_t i = 0; i < name.size() && i < 4; ++i) sum += static_cast<signed char>(name[i]);
    return std::string(1, static_cast<char>('a' + sum % 26)) + "/";
  }
  // Layout 2 uses the first and second bytes, so "jsmith" gives "j/s/"; every generated name has
  // at least 3 bytes.
  if (layout == 2) return name.substr(0, 1) + "/" + name.substr(1, 1) + "/";
  // Any layout other than 1 or 2 is flat.
  return "";
}

int make_directory(const std::string& path) {
  // EEXIST counts as success because many prefixes share a first-letter directory.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return 1;
  perror(path.c_str());
  return 0;
}

int make_spool(const std::string& root, const std::vector<Entry>& entries, int layout) {
  // The root must not exist yet: mkdir fails on an existing root, and nothing is made.
  if (mkdir(root.c_str(), 0755) != 0) {
    perror(root.c_str());
    return 0;
  }
  // Each prefix's directories are made once; for "j/s/" the shared "j" is made first, then "j/s/".
  // A one-level prefix such as "t/" has size 2, so only its letter is made.
  std::unordered_set<std::string> made;
  for (const Entry& entry : entries) {
    std::string prefix = letter_prefix(entry.name, layout);
    if (!prefix.empty() && made.insert(prefix).second) {
      if (!make_directory(root + "/" + prefix.substr(0, 1))) return 0;
      if (prefix.size() > 2 && !make_directory(root + "/" + prefix)) return 0;
    }
    std::string path = root + "/" + prefix + entry.name;
    if (entry.is_bin) {
      // A ".bin" entry is a directory holding one empty file named msg.1.
      if (!make_directory(path)) return 0;
      path += "/msg.1";
    }
    // mknod with S_IFREG makes an empty regular file and fails if the path exists.
    if (mknod(path.c_str(), S_IFREG | 0600, 0) != 0) {
      perror(path.c_str());
      return 0;
    }
  }
  return 1;
}

// Collects, relative to the root, every file and every ".bin" directory
// (not what is inside it) down to three levels.
void collect(const std::string& root, const std::string& relative, int depth,
             std::vector<std::string>* found) {
  // The top call opens ROOT + "/" because relative is empty at depth 0.
  DIR* dir = opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    // Directories without ".bin" in their name are entered up to depth 3. At depth 3 such
    // directories are neither entered nor recorded. A ".bin" directory is recorded but not
    // entered, so its msg.1 is never listed. An entry whose d_type is not DT_DIR, DT_UNKNOWN
    // included, is recorded as found.
    if (entry->d_type == DT_DIR && strstr(name, ".bin") == nullptr) {
      if (depth < 3) collect(root, path, depth + 1, found);
    } else {
      found->push_back(path);
    }
  }
  closedir(dir);
}

int check_spool(const std::string& root, const std::vector<Entry>& entries, int layout) {
  std::vector<std::string> expected;
  expected.reserve(entries.size());
  for (const Entry& entry : entries)
    expected.push_back(letter_prefix(entry.name, layout) + entry.name);
  std::vector<std::string> found;
  found.reserve(entries.size());
  collect(root, "", 0, &found);
  // Both lists are sorted so they can be compared as wholes and so that set_difference, which
  // needs sorted input, can report what differs.
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  if (expected == found) return 1;
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  // Only the counts and the first example from each side are printed.
  fprintf(stderr, "%s: %zu expected entries missing, %zu unexpected\n", root.c_str(),
          missing.size(), extra.size());
  if (!missing.empty()) fprintf(stderr, "  missing e.g. %s\n", missing[0].c_str());
  if (!extra.empty()) fprintf(stderr, "  unexpected e.g. %s\n", extra[0].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (strcmp(argv[1], "make") != 0 && strcmp(argv[1], "check") != 0)) {
    fprintf(stderr, "usage: spoolgen make|check ROOT COUNT SEED LAYOUT\n");
    return 2;
  }
  std::string root = argv[2];
  // strtoull is not checked, so a COUNT that is not a number reads as 0 and makes an empty spool.
  size_t count = strtoull(argv[3], nullptr, 10);
  uint64_t seed = strtoull(argv[4], nullptr, 10);
  int layout = atoi(argv[5]);
  // make and check build the same entries from COUNT and SEED, which is what lets check know where
  // every entry belongs.
  std::vector<Entry> entries = make_entries(count, seed);
  if (strcmp(argv[1], "make") == 0) return make_spool(root, entries, layout) ? 0 : 1;
  return check_spool(root, entries, layout) ? 0 : 1;
}

/*
 * Keeps the station's settings in one record for the whole process, read from a JSON file and
 * written back to it. CNF_Init drives the start: the file goes into a text buffer, the text is
 * parsed into a copy, and the copy replaces the record only when every value is accepted;
 * otherwise the default file takes the user file's place and is tried once. Saving prints the
 * record into the same buffer and replaces the file. One recursive lock guards record and buffer,
 * and code that uses the record through GetUserCnfStruct must hold it itself.
 */
#include "userCnf.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <string>

#include "dlog.h"
#include "station_path.h"
#include "whole_file.h"

namespace {

// The module's state, reached only through the functions of this file.
struct CnfModule {
  CNF_PRIV_STRUCT priv = {0, {}, -1};
  // Loading, parsing and saving share this buffer, so it is used under the lock. One byte is for
  // the closing zero: the longest text is MAX_BUFFER_LEN - 1.
  char text[MAX_BUFFER_LEN];  // the file text
  pthread_mutex_t mutex;      // recursive: the record and the save
  pthread_once_t mutexOnce = PTHREAD_ONCE_INIT;
};

CnfModule g_cnf;

// CNF_Init holds the lock while it calls CNF_Load and CNF_GetUserCnf, which take it again; a plain
// mutex would block the thread on itself.
void InitCnfMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_cnf.mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Releases the lock on every return path of the function that declares it.
struct CnfGuard {
  CnfGuard() { CNF_Lock(); }
  ~CnfGuard() { CNF_Unlock(); }
};

// The widths of the record's numbers.
constexpr double kU8Max = 255.0;
// The limits are doubles because cJSON holds numbers as doubles, which represent every 32-bit
// whole number exactly.
constexpr double kU32Max = 4294967295.0;
// The meter types the meter module knows: 0 none, 1 SDM120, 2 SDM54, 3 EM340.
constexpr double kMeterTypeMax = 3.0;

// What was refused, for the log: the key and its value as the file gives it.
std::string Refused(const cJSON* obj, const char* key, bool secret = false) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  std::string value;
  if (item == nullptr) {
    value = "missing";
  } else if (secret) {
    value = "***";
  } else {
    // The printed text is allocated by cJSON and must go back through cJSON_free, after it has
    // been copied into value.
    char* text = cJSON_PrintUnformatted(item);
    value = text != nullptr ? text : "?";
    cJSON_free(text);
    constexpr size_t kShown = 64;
    if (value.size() > kShown) value = value.substr(0, kShown) + "...";
  }
  return std::string("\"") + key + "\" = " + value;
}

// The conversion to whole numbers makes the message read 0..255 and not 0.000000..255.000000.
std::string RangeText(double lo, double hi) {
  return std::to_string(static_cast<int64_t>(lo)) + ".." + std::to_string(static_cast<int64_t>(hi));
}

// Reads the numbers of one JSON object into the record's fields, each checked against its field's
// width and sign (and its range where it has a narrower one): a whole number from lo to hi, never
// cut to fit. The first value refused stops the reading and is described in *why.
class NumberReader {
 public:
  // The reader keeps plain pointers to the JSON object and the message, so both must outlive it.
  NumberReader(const cJSON* obj, std::string* why, std::string prefix = "")
      : m_obj(obj), m_why(why), m_prefix(std::move(prefix)) {}

  // The target is written only when the value passes; 4294967296, one above the limit, is refused
  // and does not become 0. Returning the reader lets calls be chained, with one Ok at the end.
  NumberReader& U32(const char* key, uint32_t* out, double lo = 0, double hi = kU32Max) {
    int64_t v = 0;
    if (Take(key, lo, hi, false, &v)) *out = static_cast<uint32_t>(v);
    return *this;
  }
  NumberReader& U8(const char* key, uint8_t* out, double lo = 0, double hi = kU8Max, bool secret = false) {
    int64_t v = 0;
    if (Take(key, lo, hi, secret, &v)) *out = static_cast<uint8_t>(v);
    return *this;
  }
  bool Ok() const { return m_ok; }

 private:
  bool Take(const char* key, double lo, double hi, bool secret, int64_t* value) {
    // After a refusal the later calls of a chain do nothing, so the message keeps naming the first
    // bad value.
    if (!m_ok) return false;
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(m_obj, key);
    const char* why = nullptr;
    std::string range;
    // The type is tested first: a missing key gives a null item, which cJSON_IsNumber rejects, so
    // valuedouble is read only from a real number. The infinity test is needed as well, since
    // infinity equals its own floor. A "MaxCur" of 32.5 in a gun yields: "Power" element "MaxCur"
    // = 32.5 (not a whole number).
    if (!cJSON_IsNumber(item)) {
      why = "";  // missing or not a number: the value shown says which
    } else if (!std::isfinite(item->valuedouble) || item->valuedouble != std::floor(item->valuedouble)) {
      why = " (not a whole number)";
    } else if (item->valuedouble < lo || item->valuedouble > hi) {
      // The text is held in range because why points into it until the message is put together.
      range = " (out of " + RangeText(lo, hi) + ")";
      why = range.c_str();
    }
    if (why != nullptr) {
      *m_why = m_prefix + Refused(m_obj, key, secret) + why;
      m_ok = false;
      return false;
    }
    *value = static_cast<int64_t>(item->valuedouble);
    return true;
  }

  const cJSON* m_obj;
  std::string* m_why;
  std::string m_prefix;
  bool m_ok = true;
};

// Fields are filled one by one as they pass, so after false the entry may be partly filled and the
// caller must discard it.
bool ParsePower(const cJSON* item, PWR_CNF_STRUCT* pwr, std::string* why) {
  if (!cJSON_IsObject(item)) {
    *why = "\"Power\" element not an object";
    return false;
  }
  // A gun's number is its position + 1 in the table of GUN_MAX_NUM entries.
  return NumberReader(item, why, "\"Power\" element ")
      .U32("No", &pwr->no, 1, GUN_MAX_NUM)
      .U32("evseNum", &pwr->evseNum)
      .U32("connNum", &pwr->connNum)
      .U32("Type", &pwr->type)
      .U32("MaxPower", &pwr->pwrMax)
      .U32("MaxVol", &pwr->volMax)
      .U32("MinVol", &pwr->volMin)
      .U32("MaxCur", &pwr->curMax)
      .U32("MaxTemp", &pwr->tempMax)
      .U8("InsulationEn", &pwr->insulationEn)
      .U8("meterEn", &pwr->meterEn)
      .U8("plcEn", &pwr->plcEn)
      .U8("Ocpp_Reserve", &pwr->ocpp_reserve)
      .U32("gunDrawTimes", &pwr->gunDrawTimes)
      .Ok();
}

// PileId, PowerCount and the plain settings must be present; CardKey, Power and MeterType may be
// missing. Without CardKey the key already in cnf stays, without Power the gun table becomes
// empty, and without MeterType the type is 0. On -1 cnf may be half changed, which is why
// CNF_ParseText passes a copy.
int ParseTree(const cJSON* root, USER_CNF_STRUCT* cnf, std::string* why) {
  const cJSON* pileId = cJSON_GetObjectItemCaseSensitive(root, "PileId");
  if (!cJSON_IsString(pileId) || pileId->valuestring == nullptr) {
    *why = Refused(root, "PileId");
    return -1;
  }
  const size_t idLen = strlen(pileId->valuestring);
  if (idLen > static_cast<size_t>(CNF_PILEID_LENGTH)) {
    DLOG_WARN("PileId longer than %d characters, cut", CNF_PILEID_LENGTH);
  }
  // Clearing first leaves no tail of a longer earlier id behind a shorter new one.
  memset(cnf->PileId, 0, sizeof(cnf->PileId));
  memcpy(cnf->PileId, pileId->valuestring, idLen > CNF_PILEID_LENGTH ? CNF_PILEID_LENGTH : idLen);

  if (!NumberReader(root, why).U32("PileGroupId", &cnf->PileGroupId).U8("CardBlock", &cnf->CardBlock).Ok()) {
    return -1;
  }
  const cJSON* cardKey = cJSON_GetObjectItemCaseSensitive(root, "CardKey");
  if (cardKey != nullptr) {
    int pos = 0;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, cardKey) {
      uint8_t byte = 0;
      // The key is a secret: its value is not logged.
      if (!NumberReader(element, why, "\"CardKey\" element ").U8("CodeA", &byte, 0, kU8Max, true).Ok()) {
        return -1;
      }
      // The key has six bytes; further elements are ignored.
      if (pos < CNF_CARDKEY_LENGTH) cnf->CardKey[pos] = byte;
      ++pos;
    }
  }
  if (!NumberReader(root, why)
           .U32("ModuleLayout", &cnf->ModuleLayout)
           .U32("FanEnable", &cnf->FanEnable)
           .U32("AcRelayEnable", &cnf->AcRelayEnable)
           .U32("QRCodeReqEnable", &cnf->QRCodeReqEnable)
           .U32("ScreenEn", &cnf->ScreenEn)
           .U32("IdCover", &cnf->IdCover)
           .Ok()) {
    return -1;
  }
  PWR_CNF_STRUCT table[GUN_MAX_NUM] = {};
  int count = 0;
  const cJSON* power = cJSON_GetObjectItemCaseSensitive(root, "Power");
  const cJSON* element = nullptr;
  if (power != nullptr) {
    cJSON_ArrayForEach(element, power) {
      PWR_CNF_STRUCT pwr{};
      if (!ParsePower(element, &pwr, why)) return -1;
      // ParsePower has limited No to 1..GUN_MAX_NUM, so the index stays within the table: gun 1
      // goes to entry 0, wherever it stands in the file.
      table[pwr.no - 1] = pwr;
      ++count;
    }
  }
  for (int i = count; i < GUN_MAX_NUM; ++i) table[i] = PWR_CNF_STRUCT{};
  memcpy(cnf->pwr, table, sizeof(table));
  // The number of guns in use is the file's own PowerCount, not the number of elements read above.
  if (!NumberReader(root, why).U32("PowerCount", &cnf->PwrCount, 0, GUN_MAX_NUM).Ok()) return -1;
  cnf->MetType = 0;
  if (cJSON_GetObjectItemCaseSensitive(root, "MeterType") != nullptr &&
      !NumberReader(root, why).U8("MeterType", &cnf->MetType, 0, kMeterTypeMax).Ok()) {
    return -1;
  }
  return 0;
}

// Builds the tree that ParseTree reads, so a key renamed or added here must be changed there too.
// Once ok is false no further value is added. The caller owns the returned tree and deletes it;
// null means that some part could not be created.
cJSON* BuildTree(const USER_CNF_STRUCT* cnf) {
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) return nullptr;
  // The id may fill all CNF_PILEID_LENGTH bytes, so it is copied into a buffer with room for the
  // closing zero that cJSON needs.
  char pileId[CNF_PILEID_LENGTH + 1];
  memcpy(pileId, cnf->PileId, CNF_PILEID_LENGTH);
  pileId[CNF_PILEID_LENGTH] = '\0';
  bool ok = cJSON_AddStringToObject(root, "PileId", pileId) != nullptr &&
            cJSON_AddNumberToObject(root, "PileGroupId", cnf->PileGroupId) != nullptr &&
            cJSON_AddNumberToObject(root, "CardBlock", cnf->CardBlock) != nullptr;
  cJSON* key = ok ? cJSON_AddArrayToObject(root, "CardKey") : nullptr;
  ok = key != nullptr;
  for (int i = 0; ok && i < CNF_CARDKEY_LENGTH; ++i) {
    cJSON* code = cJSON_CreateObject();
    ok = code != nullptr && cJSON_AddNumberToObject(code, "CodeA", cnf->CardKey[i]) != nullptr;
    // The element is attached even when its number could not be added, so that deleting root frees
    // it too.
    if (code != nullptr) cJSON_AddItemToArray(key, code);
  }
  ok = ok && cJSON_AddNumberToObject(root, "ModuleLayout", cnf->ModuleLayout) != nullptr &&
       cJSON_AddNumberToObject(root, "FanEnable", cnf->FanEnable) != nullptr &&
       cJSON_AddNumberToObject(root, "AcRelayEnable", cnf->AcRelayEnable) != nullptr &&
       cJSON_AddNumberToObject(root, "QRCodeReqEnable", cnf->QRCodeReqEnable) != nullptr &&
       cJSON_AddNumberToObject(root, "ScreenEn", cnf->ScreenEn) != nullptr &&
       cJSON_AddNumberToObject(root, "IdCover", cnf->IdCover) != nullptr;
  cJSON* power = ok ? cJSON_AddArrayToObject(root, "Power") : nullptr;
  ok = power != nullptr;
  // An oversized count must not carry the loop past the end of pwr.
  const uint32_t count = cnf->PwrCount < static_cast<uint32_t>(GUN_MAX_NUM) ? cnf->PwrCount : GUN_MAX_NUM;
  for (uint32_t i = 0; ok && i < count; ++i) {
    const PWR_CNF_STRUCT& p = cnf->pwr[i];
    cJSON* gun = cJSON_CreateObject();
    ok = gun != nullptr;
    // Attached before it is filled, so a failure in the fields below leaves nothing outside root
    // to free.
    if (ok) cJSON_AddItemToArray(power, gun);
    ok = ok && cJSON_AddNumberToObject(gun, "No", p.no) && cJSON_AddNumberToObject(gun, "evseNum", p.evseNum) &&
         cJSON_AddNumberToObject(gun, "connNum", p.connNum) && cJSON_AddNumberToObject(gun, "Type", p.type) &&
         cJSON_AddNumberToObject(gun, "MaxPower", p.pwrMax) && cJSON_AddNumberToObject(gun, "MaxVol", p.volMax) &&
         cJSON_AddNumberToObject(gun, "MinVol", p.volMin) && cJSON_AddNumberToObject(gun, "MaxCur", p.curMax) &&
         cJSON_AddNumberToObject(gun, "MaxTemp", p.tempMax) &&
         cJSON_AddNumberToObject(gun, "InsulationEn", p.insulationEn) &&
         cJSON_AddNumberToObject(gun, "meterEn", p.meterEn) && cJSON_AddNumberToObject(gun, "plcEn", p.plcEn) &&
         cJSON_AddNumberToObject(gun, "Ocpp_Reserve", p.ocpp_reserve) &&
         cJSON_AddNumberToObject(gun, "gunDrawTimes", p.gunDrawTimes);
  }
  ok = ok && cJSON_AddNumberToObject(root, "PowerCount", cnf->PwrCount) != nullptr &&
       cJSON_AddNumberToObject(root, "MeterType", cnf->MetType) != nullptr;
  if (!ok) {
    cJSON_Delete(root);
    return nullptr;
  }
  return root;
}

// Replaces target with data (owner read-write only) through a fresh temporary file beside it:
// the target is never half-written, and no name planted beside it is opened (whole_file.h).
int ReplaceFile(const std::string& target, const char* data, size_t len) {
  WriteFileFailure failed = WriteFileFailure::kNone;
  if (WriteFileAtomic(target, data, len, 0600, &failed) != 0) {
    DLOG_ERR("save %s error: %s%s", target.c_str(),
             failed == WriteFileFailure::kCreate ? "no temporary file: " : "", strerror(errno));
    return -1;
  }
  return 0;
}

// The whole file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string* data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    // A read broken off by a signal is repeated and not taken for an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, and CNF_CopyDefault logs the reason of the failed read from it.
      const int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    data->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Creates each level in turn, since mkdir makes only the last one: "/a/b" gives "/a", then "/a/b",
// where no further slash is found and the loop ends. Levels that already exist are accepted.
int MakeDirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

}  // namespace

// The mutex is created on first use, so the lock works even before CNF_Init. A thread may take it
// repeatedly but must unlock as many times.
void CNF_Lock() {
  pthread_once(&g_cnf.mutexOnce, InitCnfMutex);
  pthread_mutex_lock(&g_cnf.mutex);
}

void CNF_Unlock() { pthread_mutex_unlock(&g_cnf.mutex); }

// Returns the live record, not a copy, and takes no lock. The pointer stays valid, but the
// contents may change once the lock is released.
USER_CNF_STRUCT* GetUserCnfStruct() { return &g_cnf.priv.UsrCnf; }

int CNF_IsLoaded() { return g_cnf.priv.LoadFlag; }

// A caller that does not want the reason may pass null for why; the text then goes to a local
// string.
int CNF_ParseText(const char* text, USER_CNF_STRUCT* cnf, std::string* why) {
  std::string scrap;
  if (why == nullptr) why = &scrap;
  why->clear();
  if (text == nullptr || cnf == nullptr) return -1;
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) {
    // cJSON keeps the error position as a pointer into the parsed text, so subtracting the start
    // gives the byte offset.
    const char* at = cJSON_GetErrorPtr();
    if (at != nullptr) {
      DLOG_ERR("cJSON_GetErrorPtr");
      *why = "no valid JSON at byte " + std::to_string(at - text);
    } else {
      *why = "no valid JSON";
    }
    return -1;
  }
  // Parsed into a copy, so that a file that fails half-way leaves the record as it was.
  USER_CNF_STRUCT parsed = *cnf;
  const int rc = ParseTree(root, &parsed, why);
  cJSON_Delete(root);
  if (rc == 0) *cnf = parsed;
  return rc;
}

// Returns the length without the closing zero. A text that does not fit gives -1, and out must
// then not be used.
int CNF_PrintText(const USER_CNF_STRUCT* cnf, char* out, int size) {
  if (cnf == nullptr || out == nullptr || size <= 0) return -1;
  cJSON* root = BuildTree(cnf);
  if (root == nullptr) return -1;
  const int ok = cJSON_PrintPreallocated(root, out, size, 1);
  cJSON_Delete(root);
  if (!ok) return -1;
  return static_cast<int>(strlen(out));
}

// Only fills the text buffer; CNF_GetUserCnf does the parsing afterwards. The file is read into a
// local array first, so this function takes the lock just for the final copy.
int CNF_Load() {
  const std::string path = StationPath(kCnfUserFile);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The file holds the card key: it is readable by its owner only.
  struct stat st {};
  // Works on the open descriptor, so the file changed is the one being read. Mode 0644 has bits in
  // 077 and becomes 0600; a failure here does not stop the load.
  if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) fchmod(fd, st.st_mode & 0700);
  char text[MAX_BUFFER_LEN];
  int got = 0;
  while (got < MAX_BUFFER_LEN) {
    const ssize_t n = read(fd, text + got, static_cast<size_t>(MAX_BUFFER_LEN - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  close(fd);
  CnfGuard guard;
  // A completely full array leaves no room for the closing zero, and the file may go on beyond it,
  // so it counts as too long.
  if (got >= MAX_BUFFER_LEN) {
    DLOG_ERR("%s longer than %d bytes!", kCnfUserFile, MAX_BUFFER_LEN - 1);
    g_cnf.text[0] = '\0';
    return -1;
  }
  memcpy(g_cnf.text, text, static_cast<size_t>(got));
  g_cnf.text[got] = '\0';
  return 0;
}

// Parses whatever the buffer holds, from the last CNF_Load or the last save, so a fresh read of
// the file needs CNF_Load first. On failure cnf is unchanged.
int CNF_GetUserCnf(USER_CNF_STRUCT* cnf) {
  CnfGuard guard;
  g_cnf.text[MAX_BUFFER_LEN - 1] = '\0';
  std::string why;
  const int rc = CNF_ParseText(g_cnf.text, cnf, &why);
  if (rc != 0) DLOG_ERR("%s refused: %s", kCnfUserFile, why.c_str());
  return rc;
}

int CNF_SetUserCnf(USER_CNF_STRUCT* cnf) {
  if (cnf == nullptr) return -1;
  // Held until the file is written, because the text being written lies in the shared buffer.
  CnfGuard guard;
  const int len = CNF_PrintText(cnf, g_cnf.text, MAX_BUFFER_LEN);
  if (len < 0) {
    DLOG_ERR("CNF_SetUserCnf: the configuration does not print into %d bytes!", MAX_BUFFER_LEN);
    return -1;
  }
  return ReplaceFile(StationPath(kCnfUserFile), g_cnf.text, static_cast<size_t>(len));
}

// Copies the bytes unparsed; whether the default is acceptable shows only when CNF_Init loads it.
int CNF_CopyDefault() {
  std::string data;
  if (!ReadWhole(StationPath(kCnfDefaultFile), &data)) {
    DLOG_ERR("open %s error: %s", kCnfDefaultFile, strerror(errno));
    return -1;
  }
  return ReplaceFile(StationPath(kCnfUserFile), data.data(), data.size());
}

// Makes a copy and leaves the user file where it is. A missing user file gives -1, as there is
// nothing to keep.
int CNF_KeepRefused() {
  std::string data;
  if (!ReadWhole(StationPath(kCnfUserFile), &data)) return -1;
  if (ReplaceFile(StationPath(kCnfBadFile), data.data(), data.size()) != 0) return -1;
  DLOG_WARN("%s kept as %s", kCnfUserFile, kCnfBadFile);
  return 0;
}

int CNF_PrepareDir() {
  const std::string dir = StationPath(kCnfDir);
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return 0;
  DLOG_WARN("%s do not exist!", kCnfDir);
  if (MakeDirs(dir) != 0) {
    DLOG_ERR("mkdir %s error: %s", kCnfDir, strerror(errno));
    return -1;
  }
  // The result is not passed on: a new directory counts as prepared even without the default file,
  // and CNF_Init tries the copy again when the load fails.
  CNF_CopyDefault();
  return 0;
}

int CNF_Init() {
  CnfGuard guard;
  // Parsing starts from the current record, so it is zeroed first; a file without CardKey then
  // gives a key of zeros and not an earlier one.
  memset(&g_cnf.priv.UsrCnf, 0, sizeof(g_cnf.priv.UsrCnf));
  g_cnf.priv.LoadFlag = 0;
  g_cnf.priv.flushUserCnfId = -1;
  // Saves cut short (a kill, a power cut) leave their temporary files; nothing else saves here.
  for (const char* file : {kCnfUserFile, kCnfBadFile}) {
    for (const std::string& stale : RemoveStaleTemps(StationPath(file))) {
      DLOG_WARN("removed %s, left by an interrupted save", stale.c_str());
    }
  }
  // A missing file counts as a damaged one: the text of an earlier load is not used.
  g_cnf.text[0] = '\0';
  if (CNF_Load() != 0 || CNF_GetUserCnf(&g_cnf.priv.UsrCnf) != 0) {
    DLOG_WARN("CNF_Load Error, try to fix");
    // Must come before CNF_CopyDefault, which overwrites the refused file. The results of both are
    // ignored because the second load decides.
    CNF_KeepRefused();
    CNF_CopyDefault();
    g_cnf.text[0] = '\0';
    if (CNF_Load() != 0 || CNF_GetUserCnf(&g_cnf.priv.UsrCnf) != 0) {
      DLOG_ERR("CNF_Load");
      return -1;
    }
  }
  g_cnf.priv.LoadFlag = 1;
  return 0;
}

int CNF_Uninit() {
  CnfGuard guard;
  int rc = 0;
  // Saves only a record that was loaded in full, so a failed CNF_Init does not overwrite the file
  // with an empty one. The flag is cleared even if the save fails, so a second call writes nothing
  // and returns 0.
  if (g_cnf.priv.LoadFlag == 1) rc = CNF_SetUserCnf(&g_cnf.priv.UsrCnf);
  g_cnf.priv.LoadFlag = 0;
  return rc;
}

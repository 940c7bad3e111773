// CQVCUrlRequest: multipart bodies: posted file items (files and memory blocks, each with its
// "Vorl-File-Size" and "Vorl-File-SHA256" headers), key values, enciphered file items, fields
// built one by one with an upload client as the stream of file fields, and the upload client's
// callbacks.
//
// Built on the caller's thread and applied while the request is prepared, on the thread that then
// drives it. Key values are secrets (wiped copies); paths never reach a log.
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/upload_request_client.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/helpers/file_helpers.h"
#include "wNet/request/helpers/file_stream.h"
#include "wNet/request/helpers/file_stream_curl.h"

namespace QV_webservice::httprequest {

namespace {

constexpr int64_t kMaxHashedFileBytes = 104857600;  // larger files get no file-size headers
constexpr size_t kHashChunk = 32768;

// Cuts at either kind of slash: "/a/b.txt" and "a\b.txt" both give "b.txt". A path that ends in a
// slash gives an empty name.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes two lower-case digits per byte, high half first, so 0xAF becomes "af" and a 32-byte
// SHA-256 digest becomes 64 characters.
std::string Hex(const unsigned char* digest, unsigned length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xF]);
  }
  return text;
}

// libcurl read and seek callbacks over an enciphering stream.
size_t ReadEncStream(char* buffer, size_t size, size_t count, void* stream) {
  // Returning 0 tells libcurl that the body has ended.
  if (stream == nullptr) return 0;
  return static_cast<Vek::IVorlEncFileStream*>(stream)->Read(buffer, size, count);
}

// The two failure codes differ for libcurl: CANTSEEK lets it try another way to rewind, while FAIL
// ends the transfer with an error.
int SeekEncStream(void* stream, curl_off_t offset, int origin) {
  if (stream == nullptr) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<Vek::IVorlEncFileStream*>(stream)->Seek(offset, origin) == 0 ? CURL_SEEKFUNC_OK
                                                                                 : CURL_SEEKFUNC_FAIL;
}

// Passed to libcurl as the part's free callback, so the stream goes back to the factory that made
// it when the form is freed.
void FreeEncStream(void* stream) {
  CVorlEncDecFileStreamFactory::FreeEncFileStream(static_cast<Vek::IVorlEncFileStream*>(stream));
}

}  // namespace

// Only records the item. The file is not looked at until PostFileItems runs, so a bad path is
// accepted here and fails the request later.
int CQVCUrlRequest::AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                                const Vek::CStringT<wchar_t>& contentType) {
  if (name.IsEmpty() || path.IsEmpty() || contentType.IsEmpty()) return 0;
  PostFileItem item;
  item.name = name;
  item.path = path;
  item.content_type = contentType;
  post_file_items_.push_back(item);
  return 1;
}

// Posts a memory block as if it were a file; path supplies just the file name the server sees. The
// pointer is stored, not the bytes, so the caller must keep the block alive and unchanged while
// the request uses it.
int CQVCUrlRequest::AddPostFile(const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& path,
                                const Vek::CStringT<wchar_t>& contentType, const void* data, int64_t size) {
  if (name.IsEmpty() || path.IsEmpty() || contentType.IsEmpty() || data == nullptr || size == 0) return 0;
  PostFileItem item;
  item.name = name;
  item.path = path;
  item.content_type = contentType;
  item.data = data;
  item.size = size;
  post_file_items_.push_back(item);
  return 1;
}

int CQVCUrlRequest::AddPostKeyValue(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value) {
  if (key.IsEmpty() || value.IsEmpty()) return 0;
  std::string utf8 = Vek::WideToUtf8(value.view());
  // The map holds one value per key, so adding the same key again replaces the earlier value.
  post_key_values_[key] = Vek::CSensitiveStringT<char>(std::string_view(utf8));
  std::fill(utf8.begin(), utf8.end(), '\0');
  return 1;
}

int CQVCUrlRequest::AddPostKeyValueSensitive(const Vek::CStringT<wchar_t>& key,
                                             const Vek::CSensitiveStringT<wchar_t>& value) {
  if (key.IsEmpty() || value.IsEmpty()) return 0;
  std::string utf8 = Vek::WideToUtf8(value.view());
  post_key_values_[key] = Vek::CSensitiveStringT<char>(std::string_view(utf8));
  std::fill(utf8.begin(), utf8.end(), '\0');
  return 1;
}

// Tells whether a key equals name, ignoring case, so "Token" finds "token". A null name finds
// nothing.
int CQVCUrlRequest::HasNameNoCase(const std::map<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>>& named,
                                  const char* name) {
  if (name == nullptr) return 0;
  const std::string_view wanted(name);
  const bool ascii = std::all_of(wanted.begin(), wanted.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    // A name with bytes outside ASCII is compared as UTF-8, which costs one conversion per key.
    const Vek::CStringT<char> text(name);
    for (const auto& [key, value] : named) {
      if (Vek::CStringT<char>(Vek::WideToUtf8(key.view())).CompareNoCase(text) == 0) return 1;
    }
    return 0;
  }
  // An ASCII name (every caller's): compared in place, with no text made per key. A key with a
  // character outside ASCII cannot equal it.
  const auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (const auto& [key, value] : named) {
    const std::wstring_view k = key.view();
    // An ASCII name has one byte per character, so its byte count can be compared directly with
    // the key's count of wide characters.
    if (k.size() != wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      const auto c = static_cast<unsigned>(k[i]);
      same = c < 0x80 && lower(c) == lower(static_cast<unsigned char>(wanted[i]));
    }
    if (same) return 1;
  }
  return 0;
}

int CQVCUrlRequest::FormKeyFind(const char* key) const { return HasNameNoCase(post_key_values_, key); }

// Starts a new form: call it before adding fields, or those of the previous form stay in the list.
void CQVCUrlRequest::BeginMultipartForm() {
  multipart_fields_.clear();
  if (form_ != nullptr) {
    // The handle has to let go of the form before it is freed, since libcurl keeps only a pointer
    // to it.
    if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
    curl_mime_free(form_);
    form_ = nullptr;
  }
}

void CQVCUrlRequest::AddMultipartTextField(const Vek::CStringT<char>& name, const Vek::CStringT<char>& value) {
  MultipartField field;
  field.kind = 0;
  field.name = name;
  field.value = value;
  multipart_fields_.push_back(field);
}

// Queues a file field without its content, which the upload client supplies during the transfer.
// The size becomes the part's declared length, and libcurl reads -1 as unknown.
void CQVCUrlRequest::AddMultipartFileStream(const Vek::CStringT<char>& name, const Vek::CStringT<char>& fileName,
                                            const Vek::CStringT<char>& contentType, int64_t size) {
  MultipartField field;
  field.kind = 1;
  field.name = name;
  field.file_name = fileName;
  field.content_type = contentType;
  field.size = size;
  multipart_fields_.push_back(field);
}

// Turns the queued fields into libcurl parts in the order they were added. The queue is not
// emptied, so a second call without BeginMultipartForm in between would add every field again.
void CQVCUrlRequest::BuildCurlMultipartFromFields() {
  if (multipart_fields_.empty() || easy_ == nullptr) return;
  if (form_ == nullptr) form_ = curl_mime_init(easy_);
  if (form_ == nullptr) return;
  for (const MultipartField& field : multipart_fields_) {
    curl_mimepart* part = curl_mime_addpart(form_);
    if (part == nullptr) continue;
    curl_mime_name(part, field.name.c_str());
    if (field.kind == 0) {
      // The length is passed explicitly, so a value may contain zero bytes; libcurl copies the
      // data.
      curl_mime_data(part, field.value.c_str(), field.value.GetLength());
      continue;
    }
    curl_mime_filename(part, field.file_name.c_str());
    // Without an explicit type libcurl chooses one itself from the file name's extension.
    if (!field.content_type.IsEmpty()) curl_mime_type(part, field.content_type.c_str());
    // The part receives a bare pointer and no free callback, so upload_client_ keeps ownership and
    // must live until the transfer is over.
    if (upload_client_ != nullptr) {
      // The upload client is the field's stream; the read, seek and free callbacks come from it.
      curl_mime_data_cb(part, static_cast<curl_off_t>(field.size), &CQVCUrlRequest::my_read_stream_func_for_upload_client,
                        &CQVCUrlRequest::my_seek_callback_for_upload_client, nullptr, upload_client_.get());
    }
  }
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form_);
}

int CQVCUrlRequest::SetUploadingCallbacks() {
  if (easy_ == nullptr) return 0;
  upload_callbacks_ = upload_client_ != nullptr ? 1 : 0;
  (void)InstallCurlCallbacks();
  // A timeout of 0 switches off libcurl's limit on the whole transfer, so a long upload is not cut
  // off.
  if (upload_client_ != nullptr) curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 0L);
  return 1;
}

// Destroys the streams that parts made by PostFileItems point to, so it must not run while libcurl
// may still read that form.
void CQVCUrlRequest::ClearFileStream() { file_streams_.clear(); }

// Adds one part per posted item to form, creating the form if the caller has none yet, so that
// several builders can fill the same one. Nothing to post counts as success. On false the form may
// already hold some parts and must not be sent.
bool CQVCUrlRequest::PostFileItems(curl_mime*& form) {
  if (post_file_items_.empty() || easy_ == nullptr) return true;
  ClearFileStream();
  if (form == nullptr) form = curl_mime_init(easy_);
  if (form == nullptr) return false;
  for (const PostFileItem& item : post_file_items_) {
    const std::string name = Vek::WideToUtf8(item.name.view());
    const std::string contentType = Vek::WideToUtf8(item.content_type.view());
    const std::string path = Vek::WideToUtf8(item.path.view());
    std::unique_ptr<Vek::IVorlFileStream> stream;
    if (item.ReadsFromFile()) {
      // Checked before it is opened: a FIFO would hold the open, and a device or folder would go
      // out as an empty part as if it were the file.
      std::unique_ptr<CVorlFileStream> file;
      if (IsReadableRegularFile(path.c_str())) file = std::make_unique<CVorlFileStream>(path);
      if (file == nullptr || !file->IsOpen()) {
        WLOG(1, "Fp2mRx7KcW4", << "[CQVCUrlRequest::PostFileItems] failed to open file: " << "*****"
                               << " (missing, unreadable or not a regular file) OS errno: " << errno);
        return false;
      }
      stream = std::move(file);
      // The digest is computed through a separate open of the file, so the stream made above still
      // stands at its start when libcurl reads it.
      AddSHA256Header(item.path);
    } else {
      stream = std::make_unique<CVorlFileData>(item.data, item.size);
      AddSHA256Header(item.data, item.size);
    }
    curl_mimepart* part = curl_mime_addpart(form);
    if (part == nullptr) return false;
    curl_mime_name(part, name.c_str());
    // Only the last component goes out, so the server does not learn the local folders.
    curl_mime_filename(part, LastComponent(path).c_str());
    curl_mime_type(part, contentType.c_str());
    curl_mime_data_cb(part, static_cast<curl_off_t>(stream->Size()), &ReadFileStreamForCurl, &SeekFileStreamForCurl,
                      nullptr, stream.get());
    // Moving the pointer into the vector does not move the stream itself, so the address given to
    // libcurl stays valid even when the vector grows. The part has no free callback; file_streams_
    // is the owner.
    file_streams_.push_back(std::move(stream));
  }
  return true;
}

// Works like PostFileItems, with two differences: the streams belong to their parts instead of
// file_streams_, and no size or digest headers are added.
bool CQVCUrlRequest::PostEncryptedFileItems(curl_mime*& form) {
  if (encrypted_file_items_.empty() || easy_ == nullptr) return true;
  if (form == nullptr) form = curl_mime_init(easy_);
  if (form == nullptr) return false;
  for (const auto& item : encrypted_file_items_) {
    const std::string path = Vek::WideToUtf8(item.path.view());
    Vek::IVorlEncFileStream* stream =
        IsReadableRegularFile(path.c_str())
            ? CVorlEncDecFileStreamFactory::MakeEncFileStream(item.crypto, path, item.key.view(),
                                                              item.second_key.view(), item.parameter, item.alg)
            : nullptr;
    if (stream == nullptr) {
      // Never sent without it: the request fails instead of looking sent.
      WLOG(1, "Fp6wLs3QnV8", << "[CQVCUrlRequest::PostEncryptedFileItems] an enciphered file cannot be read; "
                             << "the request fails");
      return false;
    }
    curl_mimepart* part = curl_mime_addpart(form);
    if (part == nullptr) {
      // The stream has no owner until curl_mime_data_cb takes it, so it must be freed by hand on
      // this path.
      CVorlEncDecFileStreamFactory::FreeEncFileStream(stream);
      return false;
    }
    curl_mime_name(part, item.field_name.c_str());
    curl_mime_filename(part, item.file_name.c_str());
    curl_mime_type(part, item.content_type.c_str());
    // The part owns the stream from here and frees it with the form.
    curl_mime_data_cb(part, static_cast<curl_off_t>(stream->TotalSize()), &ReadEncStream, &SeekEncStream,
                      &FreeEncStream, stream);
  }
  return true;
}

int CQVCUrlRequest::AddEncryptedFileItem(const wNet::FileTransferOverE2EInfo_s& item) {
  // Whether an item is acceptable also depends on this being a download, so set the download state
  // before adding items. A refused item is not queued.
  if (!wNet::IsAcceptableEncryptedFileItem(item, downloading_request_ != 0)) return 0;
  encrypted_file_items_.push_back(item);
  return 1;
}

// Adds the key values as plain parts, in the map's key order, to the form shared with the file
// builders.
void CQVCUrlRequest::AddKeyValuesToForm(curl_mime*& form) {
  if (post_key_values_.empty() || easy_ == nullptr) return;
  if (form == nullptr) form = curl_mime_init(easy_);
  if (form == nullptr) return;
  for (const auto& [key, value] : post_key_values_) {
    curl_mimepart* part = curl_mime_addpart(form);
    if (part == nullptr) continue;
    // The converted name lives only until the end of this statement, which is enough because
    // libcurl copies it.
    curl_mime_name(part, Vek::WideToUtf8(key.view()).c_str());
    curl_mime_data(part, value.GetString(), value.view().size());  // libcurl copies the value
  }
}

// Hashes the file in chunks and adds its size and digest as headers. It reports nothing to the
// caller: a missing, irregular, oversized or unreadable file simply gets no headers. An empty file
// does get them, with size 0.
void CQVCUrlRequest::AddSHA256Header(const Vek::CStringT<wchar_t>& path) {
  if (path.IsEmpty()) return;
  const std::string utf8 = Vek::WideToUtf8(path.view());
  struct stat info {};
  if (::stat(utf8.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Spares reading a file that is already too large. One of exactly 104857600 bytes is still
  // hashed, one byte more is not.
  if (info.st_size > kMaxHashedFileBytes) return;
  FILE* file = std::fopen(utf8.c_str(), "rb");
  if (file == nullptr) {
    WLOG(1, "Sh4nXq8WpR2", << " failed to open file: " << "*****" << " OS errno: " << errno);
    return;
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // If the context cannot be made, ok is false, the loop is skipped, and the calls below still
  // close the file and free the context, which OpenSSL allows to be null.
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  std::string chunk(kHashChunk, '\0');
  int64_t size = 0;
  while (ok) {
    const size_t read = std::fread(chunk.data(), 1, chunk.size(), file);
    if (read != 0) {
      ok = EVP_DigestUpdate(context, chunk.data(), read) == 1;
      size += static_cast<int64_t>(read);
    }
    // A short read means end of file or an error, and ferror tells them apart. A file of 70000
    // bytes is read as 32768, 32768 and 4464, and the last read ends the loop; one of exactly
    // 65536 needs a third read that returns 0.
    if (read < chunk.size()) {
      ok = ok && std::ferror(file) == 0;
      break;
    }
  }
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  // The limit is checked again on the bytes really read, because the file may have grown since
  // stat.
  if (!ok || size > kMaxHashedFileBytes) return;  // a file that changed or failed to read gets no headers
  AddFileDigestHeaders(size, Hex(digest, length));
}

// Both hashing overloads end here, so files and memory blocks get headers of the same form, such
// as "Vorl-File-Size: 70000". The size must be the count of bytes that went into the digest.
void CQVCUrlRequest::AddFileDigestHeaders(int64_t size, const std::string& sha256Hex) {
  const std::string sizeText = std::to_string(size);
  // A line that cannot be added leaves the part without its digest; the server then refuses it.
  (void)AddHeader(Vek::Utf8ToWide("Vorl-File-Size: " + sizeText), L"Vorl-File-Size", Vek::Utf8ToWide(sizeText));
  (void)AddHeader(Vek::Utf8ToWide("Vorl-File-SHA256: " + sha256Hex), L"Vorl-File-SHA256", Vek::Utf8ToWide(sha256Hex));
}

// The same digest for a memory block, which is read in full before this returns. Unlike an empty
// file, a block of size 0 gets no headers.
void CQVCUrlRequest::AddSHA256Header(const void* data, int64_t size) {
  if (data == nullptr || size <= 0 || size > kMaxHashedFileBytes) return;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int64_t done = 0; ok && done < size;) {
    // The minimum is taken in 64 bits and is at most kHashChunk, so the cast to size_t loses
    // nothing. For 70000 bytes the pieces are 32768, 32768 and 4464.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kHashChunk), size - done));
    ok = EVP_DigestUpdate(context, bytes + done, piece) == 1;
    done += static_cast<int64_t>(piece);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return;
  AddFileDigestHeaders(size, Hex(digest, length));
}

}  // namespace QV_webservice::httprequest

// The XML documents as files of the working directory: read without ever
// waiting or failing hard, replaced whole or not at all.
#ifndef DVRCORE_PARENTLINK_DOCUMENTFILES_H
#define DVRCORE_PARENTLINK_DOCUMENTFILES_H

#include <cstdint>
#include <string>

class TiXmlDocument;

// The documents the core reads are a few hundred bytes; a larger file is no
// document of ours. The bound keeps a stray big file from costing the unit
// more than a few MiB (the text plus the library's tree of it).
constexpr int64_t MAX_DOCUMENT_BYTES = 1 << 20;

// Loads the file `name` into `document`. False when it is missing, not a
// regular file (a folder, FIFO or device is never waited on), larger than
// MAX_DOCUMENT_BYTES, unreadable or not well-formed, or when memory runs
// out while it is parsed. Never throws.
bool LoadDocumentFile(TiXmlDocument& document, const std::string& name);

// Replaces the file `name` by `document` as the library saves it, so that
// readers see the old file or the new one, never a part. The new bytes go
// to a temporary file in the same folder, created exclusively without
// following links, and are flushed to disk before the rename; a link at
// `name` is itself replaced. An existing regular file keeps its mode and,
// where this process may give it, its owner; a new file is 0600. On any
// failure the temporary file is removed, `name` is left as it was and the
// result is the errno value of the failed step; 0 on success. Never throws.
int SaveDocumentFile(const TiXmlDocument& document, const std::string& name);

#endif  // DVRCORE_PARENTLINK_DOCUMENTFILES_H

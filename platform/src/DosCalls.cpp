// DosCalls: the errno table shared by every DosCalls file.
//
// The calls themselves live in one file per subject: DosCallsModules,
// DosCallsFiles, DosCallsSearch, DosCallsSem and DosCallsExceptions.
#include "DosCalls.h"

#include <cerrno>

namespace DosCalls {

APIRET ErrorFromErrno(int err) {
  switch (err) {
  case 0:
    return NO_ERROR;
  case ENOENT:
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
  case ENOTEMPTY:
  case EBUSY:
  case ELOOP:
    return ERROR_ACCESS_DENIED;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case ETXTBSY:
    return ERROR_SHARING_VIOLATION;
  case EEXIST:
    return ERROR_FILE_EXISTS;
  case EINVAL:
    return ERROR_INVALID_PARAMETER;
  case EINTR:
    return ERROR_INTERRUPT;
  case ENOSPC:
  case EDQUOT:
  case EFBIG:
    return ERROR_DISK_FULL;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case ETIMEDOUT:
    return ERROR_TIMEOUT;
  default:
    return ERROR_ACCESS_DENIED;
  }
}

} // namespace DosCalls

// DosCalls: the errno table shared by every DosCalls file.
//
// The calls themselves live in one file per subject: DosCallsModules,
// DosCallsFiles, DosCallsSearch, DosCallsSem and DosCallsExceptions.
#include "DosCalls.h"

#include <cerrno>

#include "DosCallsPrivate.h"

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
  case EPIPE: // a pipe whose reader has gone refuses the writer
    return ERROR_ACCESS_DENIED;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case ENXIO:
  case ENODEV:
  case ENOMEDIUM:
    return ERROR_NOT_READY;
  case EIO:
    return ERROR_GEN_FAILURE;
  case ETXTBSY:
  case EAGAIN: // (EWOULDBLOCK too) an open or lock that would have to wait for another
    return ERROR_SHARING_VIOLATION;
  case EEXIST:
    return ERROR_FILE_EXISTS;
  case EINVAL:
  case EOVERFLOW: // a size or position that does not fit, like the 32-bit calls' refusals
    return ERROR_INVALID_PARAMETER;
  case EINTR:
    return ERROR_INTERRUPT;
  case ENOSPC:
  case EDQUOT:
  case EFBIG:
    return ERROR_DISK_FULL;
  case ESPIPE:
    return ERROR_SEEK_ON_DEVICE;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case ETIMEDOUT:
    return ERROR_TIMEOUT;
  default:
    // Not "access denied": a failing disk or an odd file system must not
    // look like a permission problem.
    return ERROR_GEN_FAILURE;
  }
}

APIRET ReadFault(int err) { return err == EIO ? ERROR_READ_FAULT : ErrorFromErrno(err); }

APIRET WriteFault(int err) { return err == EIO ? ERROR_WRITE_FAULT : ErrorFromErrno(err); }

} // namespace DosCalls

// Threads, events and critical sections, for the image writer thread the core
// starts. A thread handle becomes signalled when its routine returned; an
// event is manual- or auto-reset as asked.
#include "platform/posix/threads.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/posix/errors.h"

#include <cerrno>
#include <new>

namespace {

// One type serves threads and events, so that WaitForSingleObject treats both alike. Lock guards
// Signalled, and Changed is waited on with it. CloseThreadObject frees what NewObject made.
struct THREAD_OBJECT {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Signalled = false;
  bool ManualReset = true;  // a thread stays signalled once it ended
  bool IsThread = false;
  std::thread Thread;
};

// The objects alive: a HANDLE is one of them only while it is in here.
std::mutex ObjectsLock;
// Made by the first Register, and read or changed only under ObjectsLock.
std::unordered_set<THREAD_OBJECT*>* Objects = nullptr;

// Compares the pointer without following it, so a handle that is not registered gives null.
// ObjectsLock is released on return and nothing then keeps the object alive: a handle must not be
// closed while another thread still uses it.
THREAD_OBJECT* Find(HANDLE Handle) {
  std::lock_guard<std::mutex> Guard(ObjectsLock);
  THREAD_OBJECT* Object = static_cast<THREAD_OBJECT*>(Handle);
  return Objects != nullptr && Objects->count(Object) ? Object : nullptr;
}

HANDLE Register(THREAD_OBJECT* Object) {
  std::lock_guard<std::mutex> Guard(ObjectsLock);
  if (Objects == nullptr) Objects = new (std::nothrow) std::unordered_set<THREAD_OBJECT*>;
  if (Objects == nullptr) return nullptr;
  Objects->insert(Object);
  return Object;
}

// A new object, registered; null (ENOMEM as the last error) without memory.
THREAD_OBJECT* NewObject() {
  THREAD_OBJECT* Object = new (std::nothrow) THREAD_OBJECT;
  if (Object == nullptr || Register(Object) == nullptr) {
    // Deleting null does nothing, so both failures can share this path.
    delete Object;
    SetLastErrorFromErrno(ENOMEM);
    return nullptr;
  }
  return Object;
}

// The flag changes under Lock, so a waiter between its test and its sleep cannot miss the wake-up.
// All waiters wake; on an auto-reset event the first to get Lock clears the flag and the others go
// back to waiting.
void Signal(THREAD_OBJECT* Object) {
  std::lock_guard<std::mutex> Guard(Object->Lock);
  Object->Signalled = true;
  Object->Changed.notify_all();
}

}  // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  (void)lpThreadAttributes;
  (void)dwStackSize;
  if (lpStartAddress == nullptr || dwCreationFlags != 0) {
    SetLastErrorFromErrno(EINVAL);
    return nullptr;
  }
  THREAD_OBJECT* Object = NewObject();
  if (Object == nullptr) return nullptr;
  Object->IsThread = true;
  // The new thread takes no signal: their handlers (the stop requests, the
  // terminal's modes) run on the thread that started it.
  sigset_t All, Before;
  sigfillset(&All);
  // A new thread inherits the mask of its creator, so the signals are blocked before the start and
  // the old mask is put back after it, also when the start failed.
  pthread_sigmask(SIG_BLOCK, &All, &Before);
  bool Started = true;
  try {
    Object->Thread = std::thread([Object, lpStartAddress, lpParameter] {
      lpStartAddress(lpParameter);
      Signal(Object);
    });
  } catch (...) {
    Started = false;
  }
  pthread_sigmask(SIG_SETMASK, &Before, nullptr);
  if (!Started) {
    // The thread never started, so there is nothing to join and this only unregisters and frees
    // the object. The last error is set afterwards.
    CloseThreadObject(Object);
    SetLastErrorFromErrno(EAGAIN);
    return nullptr;
  }
  if (lpThreadId != nullptr) *lpThreadId = 1;
  return Object;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName) {
  (void)lpEventAttributes;
  if (lpName != nullptr) {
    SetLastErrorFromErrno(ENOSYS);
    return nullptr;
  }
  THREAD_OBJECT* Object = NewObject();
  if (Object == nullptr) return nullptr;
  // No Lock is needed yet: nobody else has the handle before it is returned.
  Object->ManualReset = bManualReset != 0;
  Object->Signalled = bInitialState != 0;
  return Object;
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  THREAD_OBJECT* Object = Find(hEvent);
  // A thread's object is signalled only by the end of its routine, never from outside.
  if (Object == nullptr || Object->IsThread) {
    SetLastErrorFromErrno(EBADF);
    return FALSE;
  }
  Signal(Object);
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  THREAD_OBJECT* Object = Find(hHandle);
  if (Object == nullptr) {
    SetLastErrorFromErrno(EBADF);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> Guard(Object->Lock);
  // Tested before the first sleep and after every wake-up: a signalled object returns at once, a
  // timeout of 0 only looks, and a spurious wake-up does not end the wait.
  auto Ready = [Object] { return Object->Signalled; };
  if (dwMilliseconds == INFINITE)
    Object->Changed.wait(Guard, Ready);
  else if (!Object->Changed.wait_for(Guard, std::chrono::milliseconds(dwMilliseconds), Ready))
    return WAIT_TIMEOUT;
  // Still under Lock, so one waiter takes the signal. Two SetEvent calls before a wait count as
  // one.
  if (!Object->ManualReset) Object->Signalled = false;
  return WAIT_OBJECT_0;
}

bool CloseThreadObject(HANDLE Handle) {
  THREAD_OBJECT* Object = Find(Handle);
  if (Object == nullptr) return false;
  {
    std::lock_guard<std::mutex> Guard(ObjectsLock);
    // Taken out first, so later lookups fail. The join comes after ObjectsLock is released, as the
    // running thread may itself need the lock to find an event.
    Objects->erase(Object);
  }
  // Blocks until the routine has returned, so a thread must not close its own handle. An event has
  // no thread to join.
  if (Object->Thread.joinable()) Object->Thread.join();
  delete Object;
  return true;
}

// The section owns a std::mutex, which is not recursive: a thread must not enter a section it
// already holds. Each initialized section needs one DeleteCriticalSection to free it.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->Lock = new std::mutex;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  static_cast<std::mutex*>(lpCriticalSection->Lock)->lock();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  static_cast<std::mutex*>(lpCriticalSection->Lock)->unlock();
}

// Nobody may hold the section or wait for it now. With Lock null afterwards, a second delete does
// nothing.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete static_cast<std::mutex*>(lpCriticalSection->Lock);
  lpCriticalSection->Lock = nullptr;
}

#!/usr/bin/env python3
"""Every function the shipped binaries import is one that Windows 7 SP1 has.

    imports_test.py OBJDUMP FILE...

A DLL that imports a function the system lacks does not load at all, with
a message about a missing entry point; on Windows 7 that is the fate of
anything newer (WaitOnAddress, the api-ms-win-core-synch-l1-2-0.dll that
the synchronization import library routes even old lock calls through).
The list below holds each system DLL and function the driver, the
simulator and the tools use, each one that Microsoft's documentation
gives as present in Windows 7 or earlier (most since XP or Vista, the
thread pool and slim locks since Vista). A new import needs a look at its
documentation's "minimum supported client" before it joins the list.
"""
import re
import subprocess
import sys

WINDOWS_7 = {
    "kernel32.dll": """
        AcquireSRWLockExclusive AcquireSRWLockShared AddVectoredExceptionHandler CloseHandle
        CloseThreadpool CloseThreadpoolWork CreateEventA CreateEventW CreateFileW CreateSemaphoreA
        CreateSemaphoreW CreateThread CreateThreadpool CreateThreadpoolWork DeleteCriticalSection
        DeleteFileW DuplicateHandle EnterCriticalSection FlushFileBuffers FormatMessageA FormatMessageW FreeLibrary
        FreeLibraryAndExitThread GetACP GetCommandLineW GetConsoleMode GetConsoleScreenBufferInfo GetCurrentProcess
        GetCurrentProcessId GetCurrentThread GetCurrentThreadId GetEnvironmentVariableW
        GetFileAttributesW GetFileSizeEx GetFullPathNameW GetHandleInformation GetLastError GetModuleFileNameW GetModuleHandleA
        GetModuleHandleExW GetModuleHandleW GetProcAddress GetProcessAffinityMask GetProcessHeap
        GetStartupInfoW GetStdHandle GetSystemDirectoryW GetSystemTime GetSystemTimeAsFileTime
        GetThreadContext GetThreadPriority GetTickCount GetTickCount64 HeapAlloc HeapFree
        InitializeCriticalSection InitializeSRWLock IsDBCSLeadByteEx IsDebuggerPresent
        LeaveCriticalSection LoadLibraryA LoadLibraryExW LoadLibraryW LocalFree MulDiv
        MultiByteToWideChar OpenProcess OutputDebugStringA OutputDebugStringW
        QueryPerformanceCounter QueryPerformanceFrequency RaiseException ReadConsoleInputW ReadFile
        ReleaseSRWLockExclusive ReleaseSRWLockShared ReleaseSemaphore RemoveVectoredExceptionHandler
        ResetEvent ResumeThread RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind
        SetConsoleCtrlHandler SetConsoleCursorPosition SetConsoleOutputCP SetEvent
        SetEventWhenCallbackReturns SetFilePointer SetLastError SetProcessAffinityMask
        SetThreadContext SetThreadPriority SetThreadpoolThreadMaximum SetUnhandledExceptionFilter
        Sleep SleepConditionVariableSRW SubmitThreadpoolWork SuspendThread SwitchToThread TlsAlloc
        TlsFree TlsGetValue TlsSetValue TryAcquireSRWLockExclusive TryEnterCriticalSection
        VirtualAlloc VirtualFree VirtualProtect VirtualQuery WaitForMultipleObjects
        WaitForSingleObject WaitForThreadpoolWorkCallbacks WakeAllConditionVariable
        WakeConditionVariable WideCharToMultiByte WriteFile __C_specific_handler lstrcmpW lstrcmpiW
        lstrcpyW""",
    # The C runtime every Windows carries; these entries are old (msvcrt.dll of XP).
    "msvcrt.dll": """
        ___lc_codepage_func ___mb_cur_max_func __iob_func __mb_cur_max __p__commode __p__fmode
        __p__wcmdln __set_app_type __setusermatherr __wgetmainargs __winitenv _amsg_exit _assert
        _beginthreadex _cexit _close _commode _endthreadex _errno _fileno _fmode _initterm _iob _lock
        _nextafter _onexit _read _setjmp _setjmp3 _setmode _strdup _ultoa _unlock _wcmdln _wfopen abort atoi
        calloc exit fclose ferror fflush fprintf fputc fputs fputwc free fwprintf fwrite localeconv
        log10 longjmp malloc memchr memcmp memcpy memmove memset printf realloc setlocale setvbuf
        signal strchr strcmp strerror strlen strncmp vfprintf wcslen _wcsicmp""",
    "user32.dll": """
        AdjustWindowRectEx BeginDeferWindowPos BeginPaint CreateAcceleratorTableW CreateWindowExW
        DefWindowProcW DeferWindowPos DestroyAcceleratorTable DestroyWindow DispatchMessageW DrawTextW
        EnableWindow GetKeyState IsChild IsWindowVisible SetForegroundWindow UpdateWindow
        EndDeferWindowPos EndPaint EnumWindows FillRect FrameRect GetClassNameW GetClientRect GetDC
        GetDlgItem GetFocus GetForegroundWindow GetMessageW GetNextDlgTabItem GetSysColor GetWindow
        GetWindowLongPtrW GetWindowLongW GetWindowRect GetWindowTextLengthW GetWindowTextW
        GetWindowThreadProcessId InvalidateRect IsDialogMessageW IsWindow KillTimer LoadCursorW
        LoadIconW MapWindowPoints MessageBoxW MsgWaitForMultipleObjects MsgWaitForMultipleObjectsEx PeekMessageW PostMessageW
        PostQuitMessage PostThreadMessageW RegisterClassExW RegisterClassW
        RegisterDeviceNotificationW ReleaseDC SendMessageTimeoutW SendMessageW SetClassLongPtrW
        SetClassLongW SetFocus SetProcessDPIAware SetTimer SetWindowLongPtrW SetWindowLongW
        SetWindowPos SetWindowTextW ShowWindow SystemParametersInfoW TranslateAcceleratorW
        TranslateMessage UnregisterClassW UnregisterDeviceNotification""",
    "gdi32.dll": """
        BitBlt CreateCompatibleBitmap CreateCompatibleDC CreateFontW CreatePen CreateRectRgn DeleteDC
        DeleteObject GetDeviceCaps GetStockObject GetTextExtentPoint32W GetTextMetricsW LineTo
        MoveToEx Polyline SelectClipRgn SelectObject SetBkMode SetDCBrushColor SetDCPenColor
        SetTextAlign SetTextColor TextOutW""",
    "winmm.dll": "timeBeginPeriod timeEndPeriod",
    "shell32.dll": "CommandLineToArgvW",
    "comdlg32.dll": "GetSaveFileNameW",
    "version.dll": "GetFileVersionInfoSizeW GetFileVersionInfoW VerQueryValueW",
}
WINDOWS_7 = {dll: set(names.split()) for dll, names in WINDOWS_7.items()}


def imports(objdump, path):
    """(dll, function) pairs from the import table, as objdump -p lists it."""
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    dll, found = None, []
    for line in out.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1)
            continue
        # "\t<vma>\t <hint> <name>" below a DLL Name line; an import by
        # ordinal alone has no name and is named by its number.
        m = re.match(r"\t[0-9a-f]+\t\s*(\d+)\s+(\S+)?\s*$", line)
        if dll and m:
            found.append((dll, m.group(2) or "#" + m.group(1)))
        elif dll and not line.startswith("\t"):
            dll = None
    return found


def main():
    objdump, files = sys.argv[1], sys.argv[2:]
    failures = 0
    for path in files:
        pairs = imports(objdump, path)
        if not pairs:
            print("%s: no imports found (not a PE file, or objdump's listing changed)" % path)
            failures += 1
            continue
        for dll, name in pairs:
            allowed = WINDOWS_7.get(dll.lower())
            if allowed is None:
                print("%s imports from %s, a DLL not on the Windows 7 list: %s" % (path, dll, name))
                failures += 1
            elif name not in allowed:
                print("%s imports %s from %s, which is not on the Windows 7 list" % (path, name, dll))
                failures += 1
        print("%s: %d imports from %s" % (path, len(pairs), ", ".join(sorted({d for d, _ in pairs}))))
    if failures:
        print("%d imports outside the list" % failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

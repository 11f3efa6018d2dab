// A shared library loaded by path, and the functions it exports: the
// operating system's side of loading the plug-in. Each implementation file
// stands wholly under its own #if (shared_library_posix.cpp,
// shared_library_win32.cpp).
#pragma once

#include <string>

namespace varnel::host {

class SharedLibrary {
  public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads the library; on failure `reason` is the system's account of why.
    bool Open(const std::string& path, std::string* reason);
    bool IsOpen() const { return module_ != nullptr; }

    // The exported function `name` as a pointer of type F; null when the
    // library does not export it.
    template <typename F>
    F Function(const char* name) const {
        return reinterpret_cast<F>(Symbol(name));
    }

  private:
    void* Symbol(const char* name) const;
    void* module_ = nullptr;
};

}  // namespace varnel::host

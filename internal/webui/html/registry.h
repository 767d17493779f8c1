// The console's named fragments: each template name is one function over
// its data's type, registered once at start-up; handlers render by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>

#include "internal/base/error.h"
#include "internal/webui/html/html.h"

namespace html {

// "html: no fragment named ..." — rendering answers it as any failure.
extern const base::Error ErrUnknownFragment;

// Named fragments: each template name of the console is one function,
// registered once; handlers render by name. Read-only once built, so it
// needs no lock.
class Registry {
 public:
  template <typename T>
  void Add(std::string name, void (*fn)(Builder&, const T&)) {
    add(std::move(name), typeid(T), [fn](Builder& b, const void* data) { fn(b, *static_cast<const T*>(data)); });
  }
  bool Has(std::string_view name) const { return fragments_.find(name) != fragments_.end(); }

  // Renders name with data into a fresh buffer: ErrUnknownFragment for a
  // name not registered; a fragment that throws, or data of another type
  // than the fragment takes, is an error naming the fragment.
  template <typename T>
  base::Result<Raw> Render(std::string_view name, const T& data) const {
    return render(name, typeid(T), &data);
  }
  // Renders name with data at the end of b, so that an answer of several
  // fragments is built in one buffer instead of copied together from one
  // per fragment. The same failures as Render; after one, b holds part of
  // the fragment and is fit only to be dropped.
  template <typename T>
  base::Result<> RenderInto(Builder& b, std::string_view name, const T& data) const {
    return render_into(b, name, typeid(T), &data);
  }

 private:
  struct Entry {
    const std::type_info* type;
    std::function<void(Builder&, const void*)> fn;
    // The size of the fragment's last rendering, reserved up front for the
    // next one, so that a page of megabytes is not copied over each time
    // its buffer doubles.
    mutable std::atomic<std::size_t> lastSize{0};
  };
  void add(std::string name, const std::type_info& type, std::function<void(Builder&, const void*)> fn);
  base::Result<Raw> render(std::string_view name, const std::type_info& type, const void* data) const;
  base::Result<> render_into(Builder& b, std::string_view name, const std::type_info& type, const void* data) const;
  std::map<std::string, Entry, std::less<>> fragments_;
};

}  // namespace html

// The state manager: objects registered once (by the window's set-up hook) and taken by commands
// as context parameters. Thread-safe; objects are shared and live until replaced.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vashel {

class StateManager {
  public:
    static StateManager& instance();

    template <typename T>
    void manage(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_objects[std::type_index(typeid(T))] = std::move(object);
    }

    template <typename T>
    std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(std::type_index(typeid(T)));
        if (it == m_objects.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <typename T>
    void unmanage() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_objects.erase(std::type_index(typeid(T)));
    }

  private:
    std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_objects;
};

}  // namespace vashel

#pragma once
// An application object whose engine runs on the shipped manifest, with its records under
// `root` and every esptool run answered by `runner`.

#include "app/app.hpp"
#include "support/engine_fixture.hpp"

#include <memory>
#include <string>

namespace ordelt::testing {

inline std::unique_ptr<App> appWithScriptedEngine(const std::string& root, ScriptedRunner& runner) {
  return App::NewApp([root, &runner](EmitFn emit) -> Result<std::unique_ptr<operationEngine>> {
    auto made = operationEngine::create(std::move(emit), bundledResources());
    if (!made) return made;
    (*made)->root = root;
    (*made)->run = runner.runner();
    return made;
  });
}

} // namespace ordelt::testing

// lumvex: the application and its entry point.
#include <Application.h>

#include "appicon.h"
#include "testwindow.h"

const char* APPSIGNATURE = "application/x-vnd.lumvex";

class TestApplication : public BApplication {
 public:
  TestApplication();
  ~TestApplication() override;

 private:
  TestWindow* fWindow;
};

TestApplication::TestApplication() : BApplication(APPSIGNATURE) {
  SetWindowIcon(kAppIcon, kAppIconSide, kAppIconSide);
  fWindow = new TestWindow(BRect(100.0f, 100.0f, 300.0f, 200.0f), "Frame buffer window");
  fWindow->Show();
}

TestApplication::~TestApplication() = default;

int main() {
  TestApplication app;
  app.Run();
  return 0;
}

#include "CheckUp.h"
CheckUp::CheckUp() {}
CheckUp::~CheckUp() {}
void CheckUp::Robot_CheckUp(Talvorn*) {}
void CheckUp::DisplaySuccessMessage(const char*) {}
void CheckUp::DisplayErrorMessage(const char*) {}
void CheckUp::DisplayErrorMessageAndValid(Talvorn*, const char*) {}

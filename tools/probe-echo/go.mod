module probeecho

go 1.19

-- FUNCTION H# (X#): H# = X# + 1: END FUNCTION
-- FOR I& = 1 TO n: D# = H#(D# * 0.5): NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local function h(x) return x + 1 end
local n = 4000000 // shrink
local d = 0.0
for i = 1, n do d = h(d * 0.5) end
print(d)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))

-- FUNCTION F& (X&): F& = X& + 1: END FUNCTION
-- FOR I& = 1 TO n: S& = F&(I&): NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local function f(x) return x + 1 end
local n = 4000000 // shrink
local s = 0
for i = 1, n do s = f(i) end
print(s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))

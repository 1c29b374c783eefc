-- FOR I& = 1 TO n: GOSUB Mix: NEXT ... Mix: S& = S& XOR I&: RETURN (the counts of kq_bench.cpp);
-- the subroutine is a local function that sees the loop's variables as upvalues.
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local n = 20000000 // shrink
local s, i = 0, 0
local function mix() s = s ~ i end
for j = 1, n do i = j; mix() end
print(s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))

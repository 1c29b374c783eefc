-- FUNCTION D& (N&): IF N& = 0 THEN D& = 0 ELSE D& = D&(N& - 1) + 1: END FUNCTION
-- FOR K& = 1 TO 20: S& = D&(200000): NEXT (the counts of kq_bench.cpp)
local t0 = os.clock()
local shrink = tonumber(arg and arg[1]) or 1  -- the counts divided by it (bench/run.sh under callgrind)
local function d(n)
  if n == 0 then return 0 end
  return d(n - 1) + 1
end
local s = 0
for k = 1, 20 // shrink do s = d(200000) end
print(s)
io.stderr:write(string.format("%.3f\n", (os.clock() - t0) * 1000))
